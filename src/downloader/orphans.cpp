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

  os::DirectoryWalk walk(dir);
  while (auto entry = walk.next()) {
    if (entry->type != os::EntryType::RegularFile)
      continue;
    std::string relative = os::relative_path_text(*entry);
    if (files.contains(relative))
      continue;
    // unlink never removes a directory, and removes a link itself rather than its target,
    // should the entry have been replaced since the walk saw it. Below the root the file is
    // named relative to the descriptor of its directory, which this task keeps open while it
    // waits, so a directory on the path swapped for a link cannot lead the deletion outside.
    auto removed = runtime::blocking([dir_fd = walk.last_entry_dir_fd(), path = entry->path] {
      return (dir_fd < 0 ? ::unlink(path.c_str())
                         : ::unlinkat(dir_fd, path.filename().c_str(), 0)) == 0;
    });
    if (removed && *removed)
      deleted.push_back(std::move(relative));
  }
  return deleted;
}

}  // namespace launcher_lib::downloader
