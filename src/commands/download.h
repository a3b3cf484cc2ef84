// The engine's process-wide state and its commands.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "downloader/types.h"
#include "http/client.h"
#include "request.h"
#include "runtime/runtime.h"

namespace launcher_lib::commands::download {

using StagedSlot = runtime::Mutex<std::optional<downloader::StagedUpdate>>;

// `STAGED_UPDATE`: made on first use holding none; FIFO lock, `try_lock` never waits.
StagedSlot& STAGED_UPDATE();

// `HTTP_CLIENT`: the one HTTP client of the engine, made by the first caller; every later
// caller gets a copy of the same handle (callers arriving while it is made wait for it).
// When it cannot be made: "Failed to create HTTP client: {}" with the client's description
// goes to standard error, none is returned, the slot stays empty and the next call tries
// again. Any thread.
std::optional<http::Client> HTTP_CLIENT();

// The base address of this platform's client files: the "S3_CDN_URL" value as configured
// (unchanged, a trailing "/" kept), or "S3_CDN_URL not configured for this platform" when it
// is absent or not a string. Needs `CONFIG`. Any thread.
std::expected<std::string, std::string> get_cdn_url();

// The rule of `get_cdn_url` over a configured value (none when absent).
std::expected<std::string, std::string> cdn_url_from(const std::optional<nlohmann::json>& value);

// Whether the game client runs: true when the short name of a process or thread of the
// system (the kernel's, at most 15 bytes), lower-cased, equals one of the string values of
// the platform's "CLIENTS" object, lower-cased. False, without looking at processes, when no
// name is configured. Never fails: unreadable entries take no part. Blocks its thread for one
// scan of the process list; call from a task. Needs `CONFIG`.
bool is_client_running();

// Runs that change the install directory (`start_download`, `repair_client`, and the file
// work of `apply_update`) hold this lock for their whole length, so they never overlap; a
// later one waits, in the order of asking. Never taken while `STAGED_UPDATE` is held.
// Behind it, for the same length, a run holds the advisory lock of `install_lock_file`, so the
// runs of two launchers on one data directory follow one another too; that wait is a job on the
// blocking pool (one worker at most: only the holder of `INSTALL_LOCK` waits), never the main
// thread's. Where no lock file can be made, a run is kept apart from this process's runs only.
runtime::Mutex<std::monostate>& INSTALL_LOCK();

// The lock file of the runs on `install_dir`: "install.lock" beside it, outside the client's
// files, the temporary directory and the orphan clean-up's reach. Made on first use, never
// removed (a lock file that comes and goes could be locked by two processes at once).
std::filesystem::path install_lock_file(const std::filesystem::path& install_dir);

// Brings the install directory into step with the content server's manifest: fetches it,
// scans the local files, removes unlisted files when something differs and the game does not
// run, and downloads and unpacks the archive (`run_download`), or stages it while the game
// runs (stored in `STAGED_UPDATE`, announced with `update-staged`). A run that completes or
// fails removes the temporary directory, and with it forgets a staged update. Fails with the
// text of `get_cdn_url`, "Failed to create HTTP client", the install directory's error, the
// manifest request's texts (`fetch_manifest`) or the run's error ("Download failed" when it
// gave none).
// Waits for `INSTALL_LOCK`. Blocks the calling task.
std::expected<void, std::string> start_download(const AppHandle& app);

// Refuses while the game runs ("The game client is currently running. Please close it before
// repairing."), forgets any staged update, deletes the install directory ("Failed to delete
// game files: {}") and then does what `start_download` does. Waits for `INSTALL_LOCK`.
std::expected<void, std::string> repair_client(const AppHandle& app);

// Applies the staged update: "No staged update to apply" when there is none, "The game client
// is still running. Please close it to finish the update." while the game runs (the update
// stays), the install directory's error (the update is dropped), else the apply run's one
// error text. Waits for `INSTALL_LOCK` first and holds it to the end; holds `STAGED_UPDATE`
// from the emptiness test until the update is taken out.
std::expected<void, std::string> apply_update(const AppHandle& app);

// Whether an update is staged; waits for the `STAGED_UPDATE` lock.
bool has_staged_update();

}  // namespace launcher_lib::commands::download
