#include "shell/page_script.h"

#include <initializer_list>
#include <string>
#include <utility>

// The scripts' texts, embedded from src/shell/page/ at build time.
extern "C" {
extern const unsigned char launcher_shell_api_script[];
extern const unsigned long launcher_shell_api_script_size;
extern const unsigned char launcher_body_guard_script[];
extern const unsigned long launcher_body_guard_script_size;
}

namespace launcher_shell {
namespace {

// `script` with each "@NAME@" placeholder replaced by its value, so that the scripts name the
// scheme and the content type through the constants here and nowhere else.
std::string filled(const unsigned char* script, unsigned long size,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string text(reinterpret_cast<const char*>(script), size);
  for (const auto& [placeholder, value] : values)
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
      text.replace(at, placeholder.size(), value);
  return text;
}

}  // namespace

std::string_view shell_page_script() {
  static const std::string kScript = filled(
      launcher_shell_api_script, launcher_shell_api_script_size, {{"@IPC_SCHEME@", kIpcScheme}});
  return kScript;
}

std::string_view body_guard_script() {
  static const std::string kScript =
      filled(launcher_body_guard_script, launcher_body_guard_script_size,
             {{"@IPC_SCHEME@", kIpcScheme}, {"@UNREADABLE_BODY_TYPE@", kUnreadableBodyType}});
  return kScript;
}

}  // namespace launcher_shell
