// An advisory lock between processes: the exclusive `flock` of one lock file, held for as long
// as the `FileLock` lives and given up when it goes (or when the process ends, however it ends,
// so a crashed holder never leaves it taken). Other processes that ask for the same file wait.
//
// The lock belongs to the open file, not to a thread: two `FileLock`s of one file in the same
// process exclude each other too, so a process takes a given lock once at a time (behind its own
// in-process lock). The descriptor is O_CLOEXEC, so a program the launcher starts never keeps a
// lock alive. Any thread; `acquire` blocks, so a task runs it on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <utility>

#include "os/file.h"

namespace launcher_lib::os {

class FileLock {
 public:
  // Opens the file at `path` (made, mode 0600, when absent; never waiting on a FIFO) and waits
  // until this process holds its exclusive lock. The errno of the open or of the lock.
  static std::expected<FileLock, Errno> acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}

  Fd fd_;  // closing it gives the lock up
};

}  // namespace launcher_lib::os
