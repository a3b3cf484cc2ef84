#include "os/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace launcher_lib::os {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  (void)close();
}

int Fd::release() noexcept {
  return std::exchange(fd_, -1);
}

std::expected<void, Errno> Fd::close() {
  const int fd = release();
  if (fd < 0 || ::close(fd) == 0 || errno == EINTR)
    return {};
  return std::unexpected(errno);
}

void DirClose::operator()(DIR* dir) const noexcept {
  ::closedir(dir);
}

std::expected<Fd, Errno> open(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_at(AT_FDCWD, path.c_str(), flags, mode);
}

namespace {

std::expected<Fd, Errno> open_at_once(int dir_fd, const char* name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
    if (fd >= 0)
      return Fd(fd);
    // An open that waits (a FIFO without O_NONBLOCK) can be interrupted by a signal.
    if (errno != EINTR)
      return std::unexpected(errno);
  }
}

}  // namespace

std::expected<Fd, Errno> open_at(int dir_fd, const char* name, int flags, mode_t mode) {
  auto opened = open_at_once(dir_fd, name, flags, mode);
  if (opened || opened.error() != ENAMETOOLONG)
    return opened;
  // Longer than the system takes in one call: the leading directories go a piece at a time,
  // each piece resolved as the whole name would resolve it (links followed, ".." climbing).
  std::string_view rest(name);
  if (rest.size() < PATH_MAX)
    return opened;  // a single name too long for the file system
  Fd piece_dir;
  int at = dir_fd;
  while (rest.size() >= PATH_MAX) {
    const std::size_t slash = rest.substr(0, PATH_MAX - 1).rfind('/');
    if (slash == std::string_view::npos)
      return std::unexpected(ENAMETOOLONG);
    const std::string piece(rest.substr(0, slash + 1));
    auto next = open_at_once(at, piece.c_str(), O_PATH | O_DIRECTORY, 0);
    if (!next)
      return std::unexpected(next.error());
    piece_dir = std::move(*next);
    at = piece_dir.get();
    rest.remove_prefix(slash + 1);
  }
  return open_at_once(at, rest.empty() ? "." : std::string(rest).c_str(), flags, mode);
}

std::expected<std::size_t, Errno> read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return std::unexpected(errno);
  }
}

std::expected<std::size_t, Errno> pread_some(int fd, void* buffer, std::size_t size,
                                             std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return std::unexpected(errno);
  }
}

std::expected<std::string, Errno> read_all(int fd) {
  // Read straight into the string's spare room: no copy through a second buffer.
  constexpr std::size_t kStep = 16 * 1024;
  std::string text;
  std::size_t used = 0;
  for (;;) {
    if (text.size() - used < kStep)
      text.resize(std::max(text.size() * 2, used + kStep));
    const auto n = read_some(fd, text.data() + used, text.size() - used);
    if (!n)
      return std::unexpected(n.error());
    if (*n == 0)
      break;
    used += *n;
  }
  text.resize(used);
  return text;
}

std::expected<std::string, Errno> read_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO in the file's place gives what it holds (nothing, without a writer)
  // instead of waiting for one; on a regular file it changes nothing.
  auto fd = open(path, O_RDONLY | O_NONBLOCK);
  if (!fd)
    return std::unexpected(fd.error());
  return read_all(fd->get());
}

std::expected<void, Errno> write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(errno);
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

namespace {
std::atomic<unsigned> temp_counter{0};
}  // namespace

std::expected<void, Errno> replace_file(int dir_fd, const std::string& name,
                                        std::string_view content, mode_t mode) {
  // Unique among this process's threads by the counter, among processes by the pid.
  const std::string temp = fmt::format("{}.tmp-{}-{}", name, ::getpid(), temp_counter++);
  auto fd = open_at(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd)
    return std::unexpected(fd.error());
  auto done = write_all(fd->get(), content);
  if (done && ::fsync(fd->get()) != 0)
    done = std::unexpected(errno);
  if (done)
    done = fd->close();
  if (done && ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0)
    done = std::unexpected(errno);
  if (!done) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return done;
  }
  ::fsync(dir_fd);
  return {};
}

std::expected<TempFile, Errno> TempFile::create(const std::filesystem::path& dir,
                                                std::string_view prefix, std::string_view suffix) {
  std::string pattern = (dir / fmt::format("{}XXXXXX{}", prefix, suffix)).string();
  const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(errno);
  return TempFile(std::move(pattern), Fd(fd));
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

TempFile::~TempFile() {
  remove();
}

void TempFile::remove() noexcept {
  (void)fd_.close();
  if (!path_.empty())
    ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace launcher_lib::os
