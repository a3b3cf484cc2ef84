#include "commands/game.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "commands/config.h"
#include "commands/download.h"
#include "os/error.h"
#include "os/file.h"
#include "os/lines.h"
#include "os/utf8.h"
#include "platform.h"

extern char** environ;

namespace launcher_lib::commands::game {

namespace {

// --- start_game ----------------------------------------------------------------------------

bool staged_update_waits() {
  auto guard = download::STAGED_UPDATE().try_lock();
  // Busy at this moment: the check is skipped rather than waited for.
  return guard && (*guard)->has_value();
}

// Starts `path` in `dir` and leaves it running. A detached thread reaps it when it ends so no
// zombie stays behind; the process itself is not tied to the launcher and outlives it.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& path,
                                                const std::filesystem::path& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // Task threads may run with signals blocked and the launcher may ignore SIGPIPE; the game
  // starts with a clean mask and the default SIGPIPE action.
  sigset_t empty, pipe_only;
  sigemptyset(&empty);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = path.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(fmt::format("Failed to launch game: {}", os::error_text(rc)));

  try {
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a reaper the ended game stays a zombie until the launcher exits; the start
    // itself succeeded.
  }
  return {};
}

// --- get_graphics_engine -------------------------------------------------------------------

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_white_space(os::decode_utf8_front(s, len)))
    s.remove_prefix(len);
  while (!s.empty() && is_white_space(os::decode_utf8_back(s, len)))
    s.remove_suffix(len);
  return s;
}

// An optional sign and one or more decimal digits, nothing else, within the int32 range.
std::optional<std::int32_t> read_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty())
    return std::nullopt;
  std::int64_t value = 0;
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
  for (char c : s) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit)
      return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

std::expected<void, std::string> start_game(std::string_view client_name) {
  if (staged_update_waits())
    return std::unexpected(std::string(kPendingUpdate));

  auto clients = config::get_platform_value("CLIENTS");
  if (!clients)
    return std::unexpected(std::string("CLIENTS not configured for this platform"));
  if (!clients->is_object())
    return std::unexpected(std::string("CLIENTS config is not an object"));
  auto member = clients->find(client_name);
  if (member == clients->end() || !member->is_string())
    return std::unexpected(fmt::format("Client '{}' not found in config", client_name));
  std::string file_name = member->get<std::string>();

  auto install_dir = platform::client_install_dir();
  if (!install_dir)
    return std::unexpected(install_dir.error());
  std::filesystem::path executable = *install_dir / file_name;

  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0)
    return std::unexpected(fmt::format("Client executable not found: {}", executable.string()));

  // Archives carry no mode bits, so a freshly unpacked client is not executable yet.
  if (::stat(executable.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0)
    (void)::chmod(executable.c_str(), (st.st_mode & 07777) | 0755);

  return spawn_detached(executable, *install_dir);
}

std::int32_t parse_graphics_engine(std::string_view text) {
  static constexpr std::string_view kPrefix = "graphicsEngine:";
  while (!text.empty()) {
    std::string_view line = os::next_line(text);
    // A "\r" before the "\n" is white space and goes with the trimming.
    line = trim(line);
    if (!line.starts_with(kPrefix))
      continue;
    if (auto value = read_i32(trim(line.substr(kPrefix.size()))))
      return *value;
  }
  return 0;
}

std::expected<std::int32_t, std::string> get_graphics_engine() {
  auto dir = platform::otclient_config_dir();
  if (!dir)
    return std::unexpected(dir.error());
  // Unreadable (missing, a directory in its place) or not text: no engine chosen.
  auto text = os::read_file(*dir / "config.otml");
  if (!text || !os::is_utf8(*text))
    return 0;
  return parse_graphics_engine(*text);
}

}  // namespace launcher_lib::commands::game
