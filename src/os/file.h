// Files and descriptors: opening, reading, writing and replacing files over POSIX calls, written
// once for every module.
//
// A failure is the errno of the call that failed (`Errno`); `error_text` (error.h) writes it in
// the launcher's one "(os error N)" form, and a caller that tells cases apart (ENOENT: nothing
// there yet) can do so before writing it. Every descriptor is opened with O_CLOEXEC, so no program
// the launcher starts inherits one. Any thread; every call may block on the file system, so a
// task runs them on the blocking pool.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace launcher_lib::os {

using Errno = int;

// Owns one open file descriptor and closes it when it goes. Move-only; an empty one holds -1.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes without a word: a failure here is seen by no one. Call `close` where it matters.
  ~Fd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it; this one is empty after.
  int release() noexcept;

  // Closes now and reports the result: after writing, where a delayed write error (a full disk,
  // a quota, a network file system) shows. Empty after, whatever the result. EINTR counts as
  // closed: Linux frees the descriptor either way, and a second close could hit another
  // thread's newly opened one. Closing an empty Fd succeeds.
  std::expected<void, Errno> close();

 private:
  int fd_ = -1;
};

// An open directory listing (opendir, fdopendir), closed when it goes.
struct DirClose {
  void operator()(DIR* dir) const noexcept;
};
using Dir = std::unique_ptr<DIR, DirClose>;

// `path` opened with `flags` | O_CLOEXEC (and `mode` when the flags create a file). A path
// longer than the system takes in one call (PATH_MAX) is opened too: its leading directories
// a piece at a time, each resolved as the whole path would be (links followed).
std::expected<Fd, Errno> open(const std::filesystem::path& path, int flags, mode_t mode = 0);
// `name` opened relative to the directory `dir_fd` (or AT_FDCWD), as `open` does.
std::expected<Fd, Errno> open_at(int dir_fd, const char* name, int flags, mode_t mode = 0);

// One read(2) of at most `size` bytes into `buffer`, retried after EINTR: the count read, 0 at
// the end of the file. Costs no more than the call itself, for loops that read a file in chunks.
std::expected<std::size_t, Errno> read_some(int fd, void* buffer, std::size_t size);
// The same with pread(2) at `offset`; the file position does not move.
std::expected<std::size_t, Errno> pread_some(int fd, void* buffer, std::size_t size,
                                             std::uint64_t offset);

// Everything left to read from `fd`, to its end. EINTR is retried.
std::expected<std::string, Errno> read_all(int fd);
// The whole content of the file at `path` (links followed). Never waits for a writer: a FIFO
// there gives what it holds, or EAGAIN while a writer keeps it open with nothing written.
std::expected<std::string, Errno> read_file(const std::filesystem::path& path);

// Writes all `size` bytes at `data` to `fd`, going on after a short write and retrying after
// EINTR.
std::expected<void, Errno> write_all(int fd, const void* data, std::size_t size);
inline std::expected<void, Errno> write_all(int fd, std::string_view data) {
  return write_all(fd, data.data(), data.size());
}

// Replaces the file `name` in the directory `dir_fd` by one holding `content`, so that a crash
// or a failure at any point leaves either the old file or the new one, never a mix: `content`
// goes to a new file beside it ("<name>.tmp-<pid>-<n>", O_EXCL | O_NOFOLLOW, `mode` less the
// umask), which is flushed to the disk (fsync), closed and renamed over `name`; the directory is
// synced last, so the rename survives a crash too. The name itself is replaced: a link standing
// there is replaced, never written through. On failure the new file is removed and the old one
// is as it was; a failed sync of the directory after the rename is not a failure (the content is
// already safe).
std::expected<void, Errno> replace_file(int dir_fd, const std::string& name,
                                        std::string_view content, mode_t mode = 0644);

// A private temporary file: a new name no other file had (`prefix`, six random characters,
// `suffix`), mode 0600, made with O_EXCL, so no other user reads it and nothing standing there
// is written through. Removed from the disk when this object goes. Move-only.
class TempFile {
 public:
  // A new empty file in `dir`, open for reading and writing.
  static std::expected<TempFile, Errno> create(const std::filesystem::path& dir,
                                               std::string_view prefix,
                                               std::string_view suffix = {});
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();

  const std::filesystem::path& path() const noexcept { return path_; }
  // The open file; a caller closes it (`fd().close()`) when done writing, the file stays.
  Fd& fd() noexcept { return fd_; }

 private:
  TempFile(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void remove() noexcept;

  std::filesystem::path path_;  // empty once moved from
  Fd fd_;
};

}  // namespace launcher_lib::os
