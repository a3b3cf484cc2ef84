// Comparing an installation with its manifest: the up-to-date test before a download and the
// verification after unpacking. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "downloader/types.h"

namespace launcher_lib::downloader {

// At most this many problems are named in a verification failure.
inline constexpr std::size_t kProblemsShown = 5;

// True when some file the manifest lists is missing from `local` or has another hash (exact
// text; sizes are not compared). A manifest without files is never out of step; files that
// only `local` has do not count. Stops at the first difference.
bool out_of_step(const Manifest& manifest, const LocalFileMap& local);

// One text per listed file that is wrong after unpacking, in the manifest map's order:
// "{path}: missing after extraction" or "{path}: expected {manifest hash}, got {local hash}".
std::vector<std::string> verification_problems(const Manifest& manifest, const LocalFileMap& local);

// "Post-extraction verification failed ({count} files): {first five, joined by "; "}", or
// none when `problems` is empty.
std::optional<std::string> verification_failure(const std::vector<std::string>& problems);

}  // namespace launcher_lib::downloader
