#include "os/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "os/file.h"
#include "os/utf8.h"

namespace launcher_lib::os {
namespace {

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode))
    return EntryType::RegularFile;
  if (S_ISDIR(mode))
    return EntryType::Directory;
  if (S_ISLNK(mode))
    return EntryType::Symlink;
  return EntryType::Other;
}

std::optional<EntryType> type_of_dirent(const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG:
      return EntryType::RegularFile;
    case DT_DIR:
      return EntryType::Directory;
    case DT_LNK:
      return EntryType::Symlink;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return EntryType::Other;
  }
}

Dir open_dir(std::expected<Fd, Errno> fd) {
  if (!fd)
    return nullptr;
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr)
    return nullptr;
  fd->release();  // the stream owns it now
  return Dir(dir);
}

}  // namespace

// One open directory of the current chain. Its relative path is the first `prefix` bytes of
// the walk's `chain_`, so a level costs the same at any depth.
struct DirectoryWalk::Level {
  Dir dir;
  std::size_t prefix;
  std::size_t depth;
};

DirectoryWalk::DirectoryWalk(std::filesystem::path root, bool with_paths)
    : root_(std::move(root)), with_paths_(with_paths) {}
DirectoryWalk::DirectoryWalk(DirectoryWalk&&) noexcept = default;
DirectoryWalk& DirectoryWalk::operator=(DirectoryWalk&&) noexcept = default;
DirectoryWalk::~DirectoryWalk() = default;

std::optional<WalkEntry> DirectoryWalk::next() {
  if (!started_) {
    started_ = true;
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0)
      return std::nullopt;
    WalkEntry entry{root_, std::string(), type_of_mode(st.st_mode), 0};
    if (entry.type == EntryType::Directory) {
      if (auto dir = open_dir(open(root_, O_RDONLY | O_DIRECTORY)))
        stack_.push_back(Level{std::move(dir), 0, 1});
    }
    return entry;
  }

  while (!stack_.empty()) {
    Level& level = stack_.back();
    errno = 0;
    const dirent* raw = ::readdir(level.dir.get());
    if (raw == nullptr) {
      // End of this listing, or a failed read of it: either way this level is done.
      stack_.pop_back();
      continue;
    }
    const char* name = raw->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
      continue;

    const int parent_fd = ::dirfd(level.dir.get());
    std::optional<EntryType> type = type_of_dirent(*raw);
    if (!type) {
      struct stat st {};
      if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;  // vanished or unreadable: passed over
      type = type_of_mode(st.st_mode);
    }

    last_entry_dir_fd_ = parent_fd;
    chain_.resize(level.prefix);
    if (!chain_.empty())
      chain_ += '/';
    chain_ += name;
    WalkEntry entry{with_paths_ ? root_ / chain_ : std::filesystem::path(), chain_, *type,
                    level.depth};
    if (*type == EntryType::Directory) {
      // O_NOFOLLOW: a directory replaced by a link since the listing is not entered.
      if (auto dir = open_dir(open_at(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)))
        stack_.push_back(Level{std::move(dir), chain_.size(), level.depth + 1});
    }
    return entry;
  }
  return std::nullopt;
}

std::string relative_path_text(const WalkEntry& entry) {
  return relative_path_text(entry.relative);
}

std::string relative_path_text(std::string relative) {
  std::string text = is_utf8(relative) ? std::move(relative) : utf8_lossy(relative);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace launcher_lib::os
