// Creating directories: a path with its missing ancestors, and directories below a root
// reached without following a link.
//
// Any thread; everything here blocks on the file system, so a task runs it on the blocking
// pool. A failure is the errno of the call that failed (error.h writes its text).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/file.h"

namespace launcher_lib::os {

struct MakeDirsOptions {
  // True: `path` itself is the caller's own, so whatever other than a directory stands at its
  // name (a file, a link, even one to a directory, a FIFO) is removed and the directory made.
  bool replace_non_directory = false;
};

// Where `make_dirs` failed: the path as far as it had got, and the errno there.
struct MakeDirsFailure {
  std::filesystem::path at;
  Errno error = 0;
};

// Creates `path` and its missing ancestors, one mkdir each from its first component on, with
// mode 0777 less the umask; links on the way are followed. An ancestor that exists but is not a
// directory fails with EEXIST at its own path; so does `path` itself, unless
// `replace_non_directory`. An existing directory is not a failure.
std::expected<void, MakeDirsFailure> make_dirs(const std::filesystem::path& path,
                                               MakeDirsOptions options = {});

// The directory `name` in the directory `parent`, opened without following a link and made
// with `mode` (less the umask) when missing. Error: the errno of opening it (ENOTDIR when
// anything other than a directory, a link included, stands there) or of making it.
std::expected<Fd, Errno> open_or_make_dir_at(int parent, const char* name, mode_t mode);

// Directories below a root, made when missing and opened one component at a time without
// following a link; the root itself, made with `make_dirs` when missing, may be a link. The
// chain of the last call stays open, so entries of one directory cost no lookups; of a deep
// chain only the last kHeldLevels stay open, however deep the paths, and a call that comes
// back above them steps down again by name from the deepest one still open. One thread at a
// time; new directories get mode 0777 less the umask.
class DirectoryMaker {
 public:
  explicit DirectoryMaker(std::filesystem::path root) : root_path_(std::move(root)) {}

  // The directory reached from the root by `steps` (directory names, and ".." for one level
  // up; a ".." at the root stays there), made with its missing ancestors. Valid until the next
  // call. Error: ELOOP where a link stands on the way, EEXIST where something else stands at
  // the last step, ENOTDIR at one before it, otherwise the failing call's errno.
  std::expected<int, Errno> open(std::span<const std::string_view> steps);

 private:
  // However deep the paths, the descriptors held stay far below the open-file limit.
  static constexpr std::size_t kHeldLevels = 32;

  void let_go_above(std::size_t index);
  std::expected<int, Errno> deepest();
  int current() const { return chain_.empty() ? root_.get() : chain_.back().second.get(); }

  std::filesystem::path root_path_;
  Fd root_;
  std::vector<std::pair<std::string, Fd>> chain_;
};

}  // namespace launcher_lib::os
