#include "commands/game.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "commands/config.h"
#include "commands/download.h"
#include "platform.h"

extern char** environ;

namespace launcher_lib::commands::game {

namespace {

std::string os_error(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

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
    return std::unexpected(fmt::format("Failed to launch game: {}", os_error(rc)));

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

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size())
      return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point of valid UTF-8 starting at `s[i]`; `len` gets its byte length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

std::string_view trim(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_white_space(decode_at(s, 0, len)))
    s.remove_prefix(len);
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    if (!is_white_space(decode_at(s, start, len)))
      break;
    s.remove_suffix(s.size() - start);
  }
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

// The whole file, or none when it cannot be opened or read (a directory in its place, say).
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0)
      break;
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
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
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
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
  auto text = read_whole_file(*dir / "config.otml");
  if (!text || !valid_utf8(*text))
    return 0;
  return parse_graphics_engine(*text);
}

}  // namespace launcher_lib::commands::game
