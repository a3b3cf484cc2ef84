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

constexpr int kSubdirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

}  // namespace

// One directory of the current chain. Its relative path is the first `prefix` bytes of the
// walk's `chain_`, so a level costs the same at any depth. While held it reads its listing
// from `dir`; once let go, what was left of the listing is in `rest` and the directory is
// known by its identity alone until `fd` holds it again.
struct DirectoryWalk::Level {
  Dir dir;
  Fd fd;
  std::string rest;  // per entry: its type as one byte, its name, a NUL
  std::size_t rest_at = 0;
  bool identified = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::size_t prefix = 0;
  std::size_t depth = 0;  // of the entries in it

  int descriptor() const { return dir ? ::dirfd(dir.get()) : fd.get(); }
  bool rest_left() const { return rest_at < rest.size(); }

  bool is(int other) const {
    struct stat st {};
    return identified && ::fstat(other, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev &&
           st.st_ino == ino;
  }

  // The next name of the listing and its type; nothing at the end of it (or when the listing
  // cannot be read on). An entry of unknown type that has vanished is passed over.
  std::optional<std::pair<const char*, EntryType>> read() {
    if (!dir) {
      if (!rest_left())
        return std::nullopt;
      const auto type = static_cast<EntryType>(rest[rest_at]);
      const char* name = rest.c_str() + rest_at + 1;
      rest_at += 2 + std::strlen(name);
      return std::pair{name, type};
    }
    for (;;) {
      const dirent* raw = ::readdir(dir.get());
      if (raw == nullptr)
        return std::nullopt;  // the end of this listing, or a failed read of it
      const char* name = raw->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        continue;
      std::optional<EntryType> type = type_of_dirent(*raw);
      if (!type) {
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          continue;  // vanished or unreadable: passed over
        type = type_of_mode(st.st_mode);
      }
      return std::pair{name, *type};
    }
  }
};

DirectoryWalk::DirectoryWalk(std::filesystem::path root, WalkOptions options)
    : root_(std::move(root)), options_(options) {}
DirectoryWalk::DirectoryWalk(DirectoryWalk&&) noexcept = default;
DirectoryWalk& DirectoryWalk::operator=(DirectoryWalk&&) noexcept = default;
DirectoryWalk::~DirectoryWalk() = default;

std::optional<WalkEntry> DirectoryWalk::report(EntryType type, std::size_t depth, bool after) {
  std::filesystem::path path;
  if (chain_.empty())
    path = root_;
  else if (options_.with_paths)
    path = root_ / chain_;
  return WalkEntry{std::move(path), chain_, type, depth, after};
}

std::optional<WalkEntry> DirectoryWalk::first() {
  started_ = true;
  struct stat st {};
  if ((options_.follow_root ? ::stat(root_.c_str(), &st) : ::lstat(root_.c_str(), &st)) != 0)
    return std::nullopt;
  const EntryType type = type_of_mode(st.st_mode);
  if (type == EntryType::Directory) {
    const int flags = O_RDONLY | O_DIRECTORY | (options_.follow_root ? 0 : O_NOFOLLOW);
    if (auto dir = open_dir(open(root_, flags)))
      stack_.push_back(Level{.dir = std::move(dir), .prefix = 0, .depth = 1});
    else
      after_pending_ = options_.directories_after;
  }
  return report(type, 0, false);
}

std::size_t DirectoryWalk::held() const {
  const std::size_t top = stack_.size() - 1;
  return 1 + (top >= first_held_ ? top - first_held_ + 1 : 0);
}

void DirectoryWalk::let_go(Level& level) {
  if (!level.dir) {
    level.fd = Fd();  // held again once before: its listing is in `rest` already
    return;
  }
  struct stat st {};
  if (::fstat(::dirfd(level.dir.get()), &st) == 0) {
    level.identified = true;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
  }
  while (auto item = level.read()) {
    level.rest += static_cast<char>(item->second);
    level.rest += item->first;
    level.rest += '\0';
  }
  level.dir.reset();
}

// The directory of a let-go level opened again: through ".." of `child_fd` (the level below,
// or -1), else by name from the nearest level held above it; only the very directory it was.
bool DirectoryWalk::hold(std::size_t index, int child_fd) {
  Level& level = stack_[index];
  if (child_fd >= 0) {
    if (auto up = open_at(child_fd, "..", kSubdirectoryFlags); up && level.is(up->get())) {
      level.fd = std::move(*up);
      first_held_ = index;
      return true;
    }
  }
  std::size_t from = index;
  do {
    --from;
  } while (from > 0 && stack_[from].descriptor() < 0);
  int at = stack_[from].descriptor();
  Fd step;
  for (std::size_t i = from + 1; i <= index && at >= 0; ++i) {
    const std::size_t start = stack_[i - 1].prefix + (stack_[i - 1].prefix > 0 ? 1 : 0);
    const std::string name = chain_.substr(start, stack_[i].prefix - start);
    auto next = open_at(at, name.c_str(), kSubdirectoryFlags);
    if (!next || !stack_[i].is(next->get()))
      return false;
    step = std::move(*next);
    at = step.get();
  }
  if (at < 0)
    return false;
  level.fd = std::move(step);
  first_held_ = index;
  return true;
}

bool DirectoryWalk::push(int parent_fd, const char* name, std::size_t depth) {
  if (held() >= kHeldLevels)
    let_go(stack_[first_held_++]);
  auto dir = open_dir(open_at(parent_fd, name, kSubdirectoryFlags));
  if (!dir)
    return false;
  stack_.push_back(Level{.dir = std::move(dir), .prefix = chain_.size(), .depth = depth});
  return true;
}

std::optional<WalkEntry> DirectoryWalk::next() {
  if (!started_)
    return first();
  if (after_pending_) {
    after_pending_ = false;
    return report(EntryType::Directory, stack_.empty() ? 0 : stack_.back().depth, true);
  }

  while (!stack_.empty()) {
    const std::size_t index = stack_.size() - 1;
    Level& level = stack_[index];
    if (level.descriptor() < 0 && level.rest_left() && !hold(index, -1))
      level.rest.clear();  // the directory is gone from where it was: its rest is passed over
    const auto item = level.read();
    if (!item) {
      if (auto after = pop())
        return after;
      continue;
    }
    const auto [name, type] = *item;
    last_entry_dir_fd_ = level.descriptor();
    const std::size_t depth = level.depth;
    chain_.resize(level.prefix);
    if (!chain_.empty())
      chain_ += '/';
    const std::size_t name_at = chain_.size();
    chain_ += name;
    // O_NOFOLLOW: a directory replaced by a link since the listing is not entered. The name
    // is taken from `chain_`, which outlives a listing read into memory as levels move.
    if (type == EntryType::Directory &&
        !push(last_entry_dir_fd_, chain_.c_str() + name_at, depth + 1))
      after_pending_ = options_.directories_after;
    return report(type, depth, false);
  }
  return std::nullopt;
}

// Ends the deepest level; with `directories_after`, the entry that reports it again.
std::optional<WalkEntry> DirectoryWalk::pop() {
  const Level done = std::move(stack_.back());
  stack_.pop_back();
  first_held_ = std::max<std::size_t>(1, std::min(first_held_, stack_.size()));
  if (stack_.empty()) {
    if (!options_.directories_after)
      return std::nullopt;
    last_entry_dir_fd_ = -1;
    chain_.clear();
    return report(EntryType::Directory, 0, true);
  }
  const std::size_t parent = stack_.size() - 1;
  Level& up = stack_[parent];
  if (up.descriptor() < 0 && (options_.directories_after || up.rest_left()) &&
      !hold(parent, done.descriptor())) {
    up.rest.clear();
    return std::nullopt;  // nothing can be done to `done` through a parent that is gone
  }
  if (!options_.directories_after)
    return std::nullopt;
  last_entry_dir_fd_ = up.descriptor();
  chain_.resize(done.prefix);
  return report(EntryType::Directory, done.depth - 1, true);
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
