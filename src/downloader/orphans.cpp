#include "downloader/orphans.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/walk.h"
#include "runtime/runtime.h"

namespace launcher_lib::downloader {

std::vector<std::string> clean_orphaned_files(
    const std::filesystem::path& dir, const std::unordered_map<std::string, ManifestEntry>& files) {
  std::vector<std::string> deleted;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return deleted;

  // Without paths: an entry deep down costs its relative text, not a path of its components.
  os::DirectoryWalk walk(dir, {.with_paths = false});
  while (auto entry = walk.next()) {
    if (entry->type != os::EntryType::RegularFile)
      continue;
    // The name as stored on disk: the root's path, or the last name of the raw relative path.
    const auto slash = entry->relative.rfind('/');
    std::string name = entry->depth == 0            ? dir.native()
                       : slash == std::string::npos ? entry->relative
                                                    : entry->relative.substr(slash + 1);
    std::string relative = os::relative_path_text(std::move(entry->relative));
    if (files.contains(relative))
      continue;
    // unlink never removes a directory, and removes a link itself rather than its target,
    // should the entry have been replaced since the walk saw it. Below the root the file is
    // named relative to the descriptor of its directory, which this task keeps open while it
    // waits, so a directory on the path swapped for a link cannot lead the deletion outside.
    auto removed = runtime::blocking([dir_fd = walk.last_entry_dir_fd(), name = std::move(name)] {
      return ::unlinkat(dir_fd < 0 ? AT_FDCWD : dir_fd, name.c_str(), 0) == 0;
    });
    if (removed && *removed)
      deleted.push_back(std::move(relative));
  }
  return deleted;
}

}  // namespace launcher_lib::downloader
