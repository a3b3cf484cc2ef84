// The private directory in which the self-updater keeps downloaded update packages.
//
// One per running launcher, made on first use under the temporary directory as
// "quillan-launcher-update-XXXXXX" with mode 0700, so that no other user can put, swap or
// change a file between its verification and its installation. The owning process holds an
// exclusive lock (flock) on the directory for as long as it uses it: a directory whose lock
// can be taken belongs to no running launcher, and is a stale one of an earlier run (one that
// was killed, or crashed) that `remove_stale_package_dirs` may delete.
//
// Threads: any; one `PackageDir` may be shared (its calls are not synchronised with each
// other, the caller serialises `remove`).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "os/file.h"

namespace launcher_lib::updater {

inline constexpr std::string_view kPackageDirPrefix = "quillan-launcher-update-";

class PackageDir {
 public:
  // Makes and locks a new directory in `parent`. Fails with
  // "cannot create the update directory in PARENT: REASON".
  static std::expected<std::unique_ptr<PackageDir>, std::string> create(
      const std::filesystem::path& parent);

  PackageDir(const PackageDir&) = delete;
  PackageDir& operator=(const PackageDir&) = delete;
  ~PackageDir();  // `remove()`

  const std::filesystem::path& path() const { return path_; }
  // Deletes the directory with everything in it and gives up the lock; once only.
  void remove();

 private:
  PackageDir(std::filesystem::path path, os::Fd lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  os::Fd lock_;  // holds the flock; empty once removed
};

// Deletes every directory "quillan-launcher-update-*" in `parent` that belongs to this user
// and that no running process holds locked. Entries of other users, links and plain files are
// left alone; failures are ignored (a leftover is tried again at the next start).
void remove_stale_package_dirs(const std::filesystem::path& parent);

}  // namespace launcher_lib::updater
