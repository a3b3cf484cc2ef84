// The download run: brings the install directory in line with the manifest by way of the one
// client archive, in up to four attempts, and reports its end with `download-complete`
// (except when it stages the archive because the game client runs).
//
// Blocks the calling thread (a command's task) until the run ends; file work runs on the
// blocking pool. Takes no lock: keeping runs apart is the commands' work.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "downloader/event_payloads.h"
#include "downloader/types.h"
#include "http/client.h"
#include "request.h"

namespace launcher_lib::downloader {

inline constexpr int kDownloadAttempts = 4;

struct UpToDate {};
// The record the run emitted: success, no errors, the manifest's file count.
struct Completed {
  DownloadComplete record;
};
// The archive was downloaded and proved while the game client ran; nothing was unpacked.
struct Staged {
  StagedUpdate update;
};
// The record the run emitted: no success, exactly one error text, 0 files.
struct Failed {
  DownloadComplete record;
};
using DownloadOutcome = std::variant<UpToDate, Completed, Staged, Failed>;

// The temporary directory of every run and of the staged update: the install directory's
// parent joined with "temp" (the install directory joined with "temp" when it has no parent).
std::filesystem::path temp_dir_for(const std::filesystem::path& install_dir);

// Removes the temporary directory with everything in it, on the blocking pool. A failure is
// ignored: what stays is truncated or replaced by the next run.
void remove_temp_dir(const std::filesystem::path& temp_dir);

// What a run reports when nothing the manifest lists is out of step: one all-zero
// `download-progress` and a successful `download-complete` with 0 files.
DownloadOutcome report_up_to_date(const AppHandle& app);

// The run of an installation found out of step: creates the temporary directory, replacing a
// file, link or FIFO standing at its name ("Failed to create temp directory: {path}: {error}"
// ends the run at once, the path where it failed) and makes up to four attempts, each:
// download and prove the archive ("Attempt {n}: {error}"); stage it when `client_running`;
// unpack, delete and verify it (`unpack_and_verify`). Only the last attempt's error is
// reported. The temporary directory is removed when the run completes or fails after its
// attempts. `timeouts` goes to every archive attempt. For a caller that has made the
// up-to-date test itself (it needs the answer before the run, to decide on the clean-up).
DownloadOutcome run_attempts(AppHandle app, std::string base_url, std::filesystem::path install_dir,
                             Manifest manifest, http::Client client, bool client_running,
                             ServerTimeouts timeouts = {});

// Up to date (nothing listed differs from `local_files`, `out_of_step`): `report_up_to_date`,
// nothing touched. Otherwise `run_attempts`.
DownloadOutcome run_download(AppHandle app, std::string base_url, std::filesystem::path install_dir,
                             Manifest manifest, http::Client client, LocalFileMap local_files,
                             bool client_running, ServerTimeouts timeouts = {});

}  // namespace launcher_lib::downloader
