// The apply run of a staged update: orphan clean-up, unpacking, verification and tidying up,
// reported with exactly one `download-complete`.
//
// Blocks the calling thread (a command's task); file work runs on the blocking pool.
#pragma once

#include <filesystem>

#include "downloader/event_payloads.h"
#include "downloader/types.h"
#include "request.h"

namespace launcher_lib::downloader {

// First makes sure the staged archive is still there and still the manifest's archive (size
// and MD5); when it is not, fails with "Extraction failed: {}" holding "Failed to open zip: {}"
// or the size or hash mismatch, having touched nothing. Then deletes the files below
// `install_dir` that the update's manifest does not list, unpacks the
// archive there ("Extraction failed: {}": archive and temporary directory kept), deletes the
// archive, scans and verifies ("Post-extraction verification failed ({} files): {}":
// temporary directory kept) and on success removes the temporary directory. Emits a copy of
// the returned record as `download-complete`: on success no errors and the manifest's file
// count, else the one error text and 0 files. Nothing is retried.
DownloadComplete apply_staged_update(const AppHandle& app, StagedUpdate update,
                                     const std::filesystem::path& install_dir);

}  // namespace launcher_lib::downloader
