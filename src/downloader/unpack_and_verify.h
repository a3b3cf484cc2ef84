// What the download run and the apply of a staged update do with an archive that has been
// proved to be the manifest's: unpack it into the install directory, delete it, and check
// every file the manifest lists.
//
// Blocks the calling thread (a command's task); the file work runs on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "downloader/types.h"

namespace launcher_lib::downloader {

// Unpacks `archive_path` into `install_dir` ("Extraction failed: {}" with the unpacker's text;
// the archive and what was unpacked before the failure stay), deletes the archive (a failure to
// delete it is ignored), scans `install_dir` again and verifies it against `manifest`
// ("Post-extraction verification failed ({} files): {}"). The scan takes the digests of the
// files the unpacking wrote, so the unpacked client is not read back.
std::expected<void, std::string> unpack_and_verify(const std::filesystem::path& archive_path,
                                                   const std::filesystem::path& install_dir,
                                                   const Manifest& manifest);

}  // namespace launcher_lib::downloader
