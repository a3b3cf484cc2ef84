#include "updater/package_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace launcher_lib::updater {
namespace fs = std::filesystem;
namespace {

int open_directory(const fs::path& path) {
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::expected<std::unique_ptr<PackageDir>, std::string> PackageDir::create(const fs::path& parent) {
  const auto failed = [&](std::string_view reason) {
    return std::unexpected(
        fmt::format("cannot create the update directory in {}: {}", parent.string(), reason));
  };
  // Between mkdtemp and the lock, another launcher's start-up may take the new directory for a
  // stale one and delete it; then it is made again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = (parent / (std::string(kPackageDirPrefix) + "XXXXXX")).string();
    if (!mkdtemp(pattern.data()))  // mode 0700
      return failed(std::strerror(errno));
    int fd = open_directory(pattern);
    if (fd < 0) {
      const int error = errno;
      rmdir(pattern.c_str());
      return failed(std::strerror(error));
    }
    struct stat st {};
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0)
      return std::unique_ptr<PackageDir>(new PackageDir(pattern, fd));
    close(fd);
  }
  return failed("it was removed while it was being made");
}

PackageDir::~PackageDir() {
  remove();
}

void PackageDir::remove() {
  if (lock_fd_ < 0)
    return;
  // Deleted while still locked, so no other launcher looks at it half-deleted.
  std::error_code ec;
  fs::remove_all(path_, ec);
  close(lock_fd_);
  lock_fd_ = -1;
}

void remove_stale_package_dirs(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!path.filename().string().starts_with(kPackageDirPrefix))
      continue;
    int fd = open_directory(path);  // not a link, not a file
    if (fd < 0)
      continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    close(fd);
  }
}

}  // namespace launcher_lib::updater
