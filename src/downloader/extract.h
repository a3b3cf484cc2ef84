// Unpacking the client archive (a ZIP file) into the install directory.
//
// Entries are unpacked in central-directory order: file entries are decompressed side by side
// on threads of the unpacking's own, a bounded way ahead, while the calling thread creates and
// writes the files one after the other. Names that are unsafe (a NUL,
// a leading "/", a ".." above the destination) are skipped; a name ending in "/" or "\" is a
// directory. New directories get mode 0777 and new files 0666, less the umask; nothing from
// the archive's attributes is applied, and a symbolic-link entry becomes a regular file
// holding its target text. Nothing below the destination that is a symbolic link is followed:
// a link where a directory or file must go fails the extraction instead (the destination
// itself may be a link). Data is streamed through bounded buffers (blocks of at most 36 MiB in
// all, plus one being filled by each inflating thread; docs/threads.md) and each entry's CRC-32
// is checked at its end.
//
// The first error ends the extraction; nothing is rolled back. Error texts, where the
// placeholder is an operating-system error ("Permission denied (os error 13)"), the reader's
// description ("invalid Zip archive: ...", "unsupported Zip archive: ...", "i/o error: ...")
// or "Invalid checksum":
//   "Failed to open zip: {}", "Invalid zip archive: {}", "Zip entry error: {}",
//   "Failed to create dir: {}", "Failed to create parent dir: {}", "Failed to create file: {}",
//   "Failed to extract file: {}", and from extract_archive "Extraction task failed: {}".
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "downloader/written_digests.h"

namespace launcher_lib::downloader {

// Runs `extract_zip` on the blocking pool and waits for it; callable from a task (it blocks
// only the calling task's thread, which the elastic task pool replaces). The job's own result,
// or "Extraction task failed: {}" when the job ended without one.
std::expected<void, std::string> extract_archive(const std::filesystem::path& archive_path,
                                                 const std::filesystem::path& destination,
                                                 WrittenDigests* written = nullptr);

// Unpacks `archive_path` into `destination`, blocking the calling thread, which creates and
// writes the files. With `written`, the MD5 of every file it writes is computed from the bytes
// as they are unpacked and added to `written` once the whole archive is unpacked, so that the
// scan which verifies the result need not read the files back (written_digests.h).
std::expected<void, std::string> extract_zip(const std::filesystem::path& archive_path,
                                             const std::filesystem::path& destination,
                                             WrittenDigests* written = nullptr);

}  // namespace launcher_lib::downloader
