// A lazy recursive directory walk.
//
// The root comes first (depth 0) and is followed when it is a symbolic link (unless the walk is
// told otherwise); below it nothing is followed: every entry is reported with its own type, so
// a link is a link and a linked directory is not entered. Entries come in the order the
// directory listings return them, depth first: a directory's contents come right after the
// directory, before its later siblings. Whatever cannot be read (an unreadable directory, an
// entry that vanished, a failed listing) is passed over without a message and the walk goes on.
//
// Subdirectories are opened relative to their parent's descriptor and never through a link,
// so an entry swapped for a link during the walk cannot lead it outside the root.
//
// One walk belongs to one thread at a time. It holds at most `kHeldLevels` open descriptors,
// however deep the tree: beyond that the rest of a shallower level's listing is read into
// memory and its descriptor closed, and the level is opened again when the walk comes back to
// it, through ".." of the level below or by name from the nearest level still held, never
// through a link, and only when it is the same directory (device and inode) as before; a level
// that cannot be found again is passed over. Its memory grows linearly with the depth of the
// tree (each level keeps only its place in one shared relative path), plus the listing left of
// each level it let go.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace launcher_lib::os {

enum class EntryType { RegularFile, Directory, Symlink, Other };

struct WalkEntry {
  std::filesystem::path path;  // the root joined with `relative` (empty without paths, below)
  std::string relative;        // the names below the root joined with "/"; empty for the root
  EntryType type = EntryType::Other;
  std::size_t depth = 0;
  bool after = false;  // a directory reported again after its contents (`directories_after`)
};

struct WalkOptions {
  // False: entries below the root carry only `relative`, not `path`: a walk over very many
  // files then costs one string per entry rather than a path object with its components.
  bool with_paths = true;
  // False: a root that is a symbolic link is reported as one and not entered.
  bool follow_root = true;
  // True: every directory, the root included, is reported a second time (`after` set) once
  // everything below it has been, also when it could not be entered; where a directory is
  // removed once emptied.
  bool directories_after = false;
};

class DirectoryWalk {
 public:
  // At most this many directory descriptors are open at once.
  static constexpr std::size_t kHeldLevels = 32;

  explicit DirectoryWalk(std::filesystem::path root, WalkOptions options = {});
  DirectoryWalk(const DirectoryWalk&) = delete;
  DirectoryWalk& operator=(const DirectoryWalk&) = delete;
  DirectoryWalk(DirectoryWalk&&) noexcept;
  DirectoryWalk& operator=(DirectoryWalk&&) noexcept;
  ~DirectoryWalk();

  // The next entry, or nothing when the walk is over.
  std::optional<WalkEntry> next();

  // The descriptor of the directory the walk read the last entry from, or -1 when that entry
  // is the root. It stays open until the following `next()`: acting on the entry through it
  // (unlinkat with the entry's file name) cannot be redirected by a directory on the entry's
  // path that was swapped for a link since the walk passed it.
  int last_entry_dir_fd() const { return last_entry_dir_fd_; }

 private:
  struct Level;
  std::optional<WalkEntry> first();
  std::optional<WalkEntry> report(EntryType type, std::size_t depth, bool after);
  bool push(int parent_fd, const char* name, std::size_t depth);
  std::optional<WalkEntry> pop();
  void let_go(Level& level);
  bool hold(std::size_t index, int child_fd);
  std::size_t held() const;

  std::filesystem::path root_;
  WalkOptions options_;
  bool started_ = false;
  bool after_pending_ = false;  // the last entry is a directory that was not entered
  int last_entry_dir_fd_ = -1;
  std::string chain_;  // the relative path of the last entry
  std::vector<Level> stack_;
  std::size_t first_held_ = 1;  // levels from here to the deepest, and the root, hold descriptors
};

// The relative path of a walked entry as the engine keys it: its bytes read as UTF-8 (U+FFFD
// for invalid sequences), then every "\" replaced by "/". The second form takes the entry's
// `relative` and gives it back unchanged, without a copy, when it is already that text.
std::string relative_path_text(const WalkEntry& entry);
std::string relative_path_text(std::string relative);

}  // namespace launcher_lib::os
