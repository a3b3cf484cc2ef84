// Sets or unsets environment variables for the lifetime of the object and restores the
// previous values afterwards. Tests only; not thread-safe against concurrent getenv users.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace launcher_test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  // `value` nullopt unsets the variable.
  ScopedEnv& set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace launcher_test
