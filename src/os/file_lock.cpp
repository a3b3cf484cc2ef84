/*
 * Opens the lock file without waiting on a FIFO, then blocks in flock until the exclusive lock is
 * held, retrying whenever a signal interrupts the wait.
 */
#include "os/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

namespace launcher_lib::os {

std::expected<FileLock, Errno> FileLock::acquire(const std::filesystem::path& path) {
  auto fd = open(path, O_RDONLY | O_CREAT | O_NONBLOCK, 0600);
  if (!fd)
    return std::unexpected(fd.error());
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR)
      return std::unexpected(errno);
  }
  return FileLock(std::move(*fd));
}

}  // namespace launcher_lib::os
