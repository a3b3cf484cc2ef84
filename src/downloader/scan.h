// The local scan: size and MD5 of every regular file below a directory.
//
// Both functions block the calling thread until they are done; call them from a task (commands
// call them from their own), not from the GTK main thread and not from a blocking-pool job, since
// the file work itself runs as jobs on the blocking pool and is waited for.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

#include "downloader/types.h"
#include "downloader/written_digests.h"

namespace launcher_lib::downloader {

// At most this many files are being read, hashed or measured at once by one scan.
inline constexpr std::size_t kScanPermits = 50;

// The local file map of `dir`: for every regular file the directory walk (os/walk.h) finds below
// it, its relative path ("/" separated, U+FFFD for bytes that are not UTF-8, "\" turned into
// "/") mapped to its length and MD5. A `dir` that names a regular file gives one entry under
// the empty path. When two files give the same relative path, the later one in the listing
// wins. Never fails: a missing or inaccessible `dir` gives an empty map, and whatever cannot
// be listed or read (an unreadable directory, a file without read permission, a file removed
// before it was hashed) is left out; a file whose length cannot be read after hashing is listed
// with size 0. Writes nothing to stdout or stderr.
// Once `stop` is requested the scan ends early, without reading further files: its map is then
// incomplete and only fit to be thrown away.
// With `written`, a file that it holds unchanged is not read (see WrittenDigests).
LocalFileMap read_local_files(const std::filesystem::path& dir, std::stop_token stop = {},
                              const WrittenDigests* written = nullptr);

// The MD5 of the whole content of the file at `path` as 32 lower-case hexadecimal digits, or the
// error of reading it ("No such file or directory (os error 2)", "background task failed").
// The file is read in bounded chunks, so memory does not grow with its size.
std::expected<std::string, std::string> hash_file(const std::filesystem::path& path);

}  // namespace launcher_lib::downloader
