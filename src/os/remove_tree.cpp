/*
 * Removes a tree bottom-up, deleting each entry as the non-following walk reports it, and each
 * directory on its second, after-contents report. Each name below the root is removed through the
 * descriptor of the directory it was listed in, so `last_entry_dir_fd()` must be used before the
 * next `next()`.
 */
#include "os/remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/walk.h"

namespace launcher_lib::os {
namespace {

// Why the directory `name` in `dir_fd` is still not empty: that it cannot be read, when so.
Errno not_emptied(int dir_fd, const char* name) {
  auto opened = open_at(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  // A readable directory that is still not empty keeps ENOTEMPTY; otherwise the error of opening
  // it explains why it could not be emptied.
  return opened ? ENOTEMPTY : opened.error();
}

}  // namespace

std::expected<void, Errno> remove_tree(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return errno == ENOENT ? std::expected<void, Errno>() : std::unexpected(errno);
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(ENOTDIR);

  DirectoryWalk walk(dir, {.with_paths = false, .follow_root = false, .directories_after = true});
  while (auto entry = walk.next()) {
    if (entry->type == EntryType::Directory && !entry->after)
      continue;  // removed once its contents are
    const bool is_dir = entry->type == EntryType::Directory;
    // Depth 0 is the root, reported last. The walk has no parent descriptor for it, so it is
    // removed by its path.
    if (entry->depth == 0) {
      if (!is_dir)
        return std::unexpected(ENOTDIR);  // swapped since it was looked at
      if (::rmdir(dir.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(errno == ENOTEMPTY ? not_emptied(AT_FDCWD, dir.c_str()) : errno);
      continue;
    }
    const int dir_fd = walk.last_entry_dir_fd();
    const auto slash = entry->relative.rfind('/');
    // `relative` runs from the root, so the name inside `dir_fd` is the part after its last '/';
    // for example, "a/b/c" gives "c".
    const char* name = entry->relative.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (::unlinkat(dir_fd, name, is_dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
      return std::unexpected(errno == ENOTEMPTY && is_dir ? not_emptied(dir_fd, name) : errno);
  }
  return {};
}

}  // namespace launcher_lib::os
