// A lazy recursive directory walk.
//
// The root comes first (depth 0) and is followed when it is a symbolic link; below it nothing is
// followed: every entry is reported with its own type, so a link is a link and a linked
// directory is not entered. Entries come in the order the directory listings return them,
// depth first: a directory's contents come right after the directory, before its later
// siblings. Whatever cannot be read (an unreadable directory, an entry that vanished, a failed
// listing) is passed over without a message and the walk goes on.
//
// Subdirectories are opened relative to their parent's descriptor and never through a link,
// so an entry swapped for a link during the walk cannot lead it outside the root.
//
// One walk belongs to one thread at a time; it holds one open descriptor per directory level,
// and its memory grows linearly with the depth of the tree (each level keeps only its place in
// one shared relative path).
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
};

class DirectoryWalk {
 public:
  // With `with_paths` false, entries below the root carry only `relative`, not `path`: a walk
  // over very many files then costs one string per entry rather than a path object with its
  // components.
  explicit DirectoryWalk(std::filesystem::path root, bool with_paths = true);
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
  std::filesystem::path root_;
  bool with_paths_ = true;
  bool started_ = false;
  int last_entry_dir_fd_ = -1;
  std::string chain_;  // the relative path of the last entry
  std::vector<Level> stack_;
};

// The relative path of a walked entry as the engine keys it: its bytes read as UTF-8 (U+FFFD
// for invalid sequences), then every "\" replaced by "/". The second form takes the entry's
// `relative` and gives it back unchanged, without a copy, when it is already that text.
std::string relative_path_text(const WalkEntry& entry);
std::string relative_path_text(std::string relative);

}  // namespace launcher_lib::os
