// Removing a directory with everything below it.
//
// `remove_tree` goes through the directory walk (os/walk.h), so a tree of any depth is removed
// holding no more than the walk's few descriptors, and nothing is followed: a link is removed
// itself, a linked directory is not entered, and each name is removed relative to the
// descriptor of its directory, so a directory on the way swapped for a link cannot lead the
// removal outside the tree. Directories go once their contents are gone.
//
// Nothing at `dir` is not a failure. A failure is the errno of the first removal that failed
// (ENOTDIR when `dir` is not a directory, a link to one included; for a directory that could
// not be emptied because it cannot be read, the error of opening it); the removal stops there
// and what was removed stays removed. Something that vanishes meanwhile is not a failure. Any
// thread; blocks on the file system, so a task runs it on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>

#include "os/file.h"

namespace launcher_lib::os {

std::expected<void, Errno> remove_tree(const std::filesystem::path& dir);

}  // namespace launcher_lib::os
