#include "updater/package_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "os/error.h"

namespace launcher_lib::updater {
namespace fs = std::filesystem;
namespace {

std::expected<os::Fd, os::Errno> open_directory(const fs::path& path) {
  return os::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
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
      return failed(os::error_description(errno));
    auto fd = open_directory(pattern);
    if (!fd) {
      rmdir(pattern.c_str());
      return failed(os::error_description(fd.error()));
    }
    struct stat st {};
    if (flock(fd->get(), LOCK_EX | LOCK_NB) == 0 && fstat(fd->get(), &st) == 0 && st.st_nlink > 0)
      return std::unique_ptr<PackageDir>(new PackageDir(pattern, std::move(*fd)));
  }
  return failed("it was removed while it was being made");
}

PackageDir::~PackageDir() {
  remove();
}

void PackageDir::remove() {
  if (!lock_)
    return;
  // Deleted while still locked, so no other launcher looks at it half-deleted.
  std::error_code ec;
  fs::remove_all(path_, ec);
  (void)lock_.close();
}

void remove_stale_package_dirs(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!path.filename().string().starts_with(kPackageDirPrefix))
      continue;
    const auto fd = open_directory(path);  // not a link, not a file
    if (!fd)
      continue;
    struct stat st {};
    if (fstat(fd->get(), &st) == 0 && st.st_uid == geteuid() &&
        flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  }
}

}  // namespace launcher_lib::updater
