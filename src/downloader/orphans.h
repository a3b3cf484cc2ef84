// Removing the files of an installation that its manifest does not list.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "downloader/types.h"

namespace launcher_lib::downloader {

// Deletes every regular file that the directory walk (os/walk.h) finds below `dir` whose relative
// path ("/" separated, U+FFFD for bytes that are not UTF-8, "\" turned into "/") is not a key
// of `files`, compared byte for byte (letter case counts; no normalisation). Each file is
// decided, and deleted if need be, before the walk reads on; deletions run one at a time on
// the blocking pool. Directories (also emptied ones) and symbolic links are never deleted, and
// linked directories are not entered.
//
// Returns the relative paths of the deleted files in the order of deletion. Never fails: a
// missing or inaccessible `dir` gives an empty list; a file that cannot be deleted, or that is
// already gone, stays out of the list and the walk goes on. Writes nothing to stdout or
// stderr. Blocks the calling thread: call it from a task, not from the GTK main thread and not
// from a blocking-pool job (the deletions are blocking-pool jobs it waits for).
std::vector<std::string> clean_orphaned_files(
    const std::filesystem::path& dir, const std::unordered_map<std::string, ManifestEntry>& files);

}  // namespace launcher_lib::downloader
