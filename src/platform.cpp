/*
 * Resolves per-user directories: home from HOME or else the user database, and data from an
 * absolute XDG_DATA_HOME or else `.local/share` under home. Two application directories are built
 * on these. A failure comes back as a fixed message text, not an errno.
 */
#include "platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace launcher_lib::platform {

namespace {

constexpr std::string_view kNoHome = "Failed to resolve home directory";
constexpr std::string_view kNoDataDir = "Failed to resolve local data directory";

// The current user's home directory from the user database; empty when there is none.
std::string user_database_home() {
  // sysconf gives -1 when it has no suggested size, and 4096 bytes is then the starting size.
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result);
    // ERANGE means the buffer was too small, so the size doubles and the lookup retries. Once the
    // buffer reaches 1 MiB, a further ERANGE ends the lookup with an empty result.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || result == nullptr || result->pw_dir == nullptr)
      return {};
    return result->pw_dir;
  }
}

}  // namespace

std::expected<std::filesystem::path, std::string> home_dir() {
  // An empty HOME counts as unset and falls through to the user database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home);
  if (auto home = user_database_home(); !home.empty())
    return std::filesystem::path(std::move(home));
  return std::unexpected(std::string(kNoHome));
}

std::expected<std::filesystem::path, std::string> data_dir() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr) {
    std::filesystem::path path(data);
    // A relative or empty XDG_DATA_HOME is ignored, and the home fallback is used instead.
    if (path.is_absolute())
      return path;
  }
  auto home = home_dir();
  if (!home)
    return std::unexpected(std::string(kNoDataDir));
  return *home / ".local" / "share";
}

std::expected<std::filesystem::path, std::string> client_install_dir() {
  auto data = data_dir();
  if (!data)
    return std::unexpected(std::move(data.error()));
  return *data / "Quillan" / "varno";
}

std::expected<std::filesystem::path, std::string> otclient_config_dir() {
  auto home = home_dir();
  if (!home)
    return std::unexpected(std::move(home.error()));
  return *home / ".otclient";
}

}  // namespace launcher_lib::platform
