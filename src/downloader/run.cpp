/*
 * Drives one download run. It creates the temporary directory beside the install directory and
 * makes up to kDownloadAttempts tries to fetch and prove the archive. If the client is running,
 * the first proved archive is returned as a staged update, and the temporary directory is kept.
 * Otherwise the archive is unpacked and verified into the install directory. Every outcome except
 * Staged emits download-complete once.
 */
#include "downloader/run.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "downloader/download.h"
#include "downloader/unpack_and_verify.h"
#include "downloader/verify.h"
#include "os/error.h"
#include "os/make_dirs.h"
#include "runtime/runtime.h"

namespace launcher_lib::downloader {

namespace fs = std::filesystem;

// The directory is a sibling of the install directory: "games/client" gives "games/temp". A path
// with no relative part, such as "/", gets "/temp" inside it.
fs::path temp_dir_for(const fs::path& install_dir) {
  if (install_dir.has_relative_path())
    return install_dir.parent_path() / "temp";
  return install_dir / "temp";
}

void remove_temp_dir(const fs::path& temp_dir) {
  (void)runtime::blocking([temp_dir] {
    std::error_code ec;
    fs::remove_all(temp_dir, ec);
  });
}

namespace {

DownloadComplete failure(std::string text) {
  return DownloadComplete{.success = false, .errors = {std::move(text)}, .files_downloaded = 0};
}

// Creates the temporary directory `dir` and its missing ancestors, one mkdir each. The
// directory itself is the launcher's own, so whatever else stands at its name (a file, a link,
// a FIFO) is removed and the directory made; an ancestor that is not a directory (links
// followed) is left alone and reported. A failure names the path where it happened.
std::expected<void, std::string> create_temp_dir(const fs::path& dir) {
  return runtime::blocking([dir]() -> std::expected<void, std::string> {
    auto made = os::make_dirs(dir, {.replace_non_directory = true});
    // The error names where it happened, for example "/games/temp: Permission denied (os error
    // 13)".
    if (!made)
      return std::unexpected(
          fmt::format("{}: {}", made.error().at.string(), os::error_text(made.error().error)));
    return {};
  });
}

}  // namespace

DownloadOutcome report_up_to_date(const AppHandle& app) {
  // An up-to-date run still sends a zero progress report and then a successful completion with 0
  // files, so the page sees the same two events it would after a download.
  emit_download_progress(app, DownloadProgress{.received = 0, .total = 0, .speed = 0.0});
  emit_download_complete(app,
                         DownloadComplete{.success = true, .errors = {}, .files_downloaded = 0});
  return UpToDate{};
}

DownloadOutcome run_attempts(AppHandle app, std::string base_url, fs::path install_dir,
                             Manifest manifest, http::Client client, bool client_running,
                             ServerTimeouts timeouts) {
  const fs::path temp_dir = temp_dir_for(install_dir);
  // This ends the run before any request is made, without touching the temporary directory.
  if (auto created = create_temp_dir(temp_dir); !created) {
    auto record = failure(fmt::format("Failed to create temp directory: {}", created.error()));
    emit_download_complete(app, record);
    return Failed{std::move(record)};
  }

  // Only the latest failure survives. If attempt 1 fails to download and attempt 2 fails to
  // unpack, the record holds the unpack text alone.
  std::string last_error;
  for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
    auto archive_path =
        download_archive(client, base_url, manifest.archive, temp_dir, app, timeouts);
    if (!archive_path) {
      last_error = fmt::format("Attempt {}: {}", attempt + 1, archive_path.error());
      continue;
    }
    // A staged archive stays in the temporary directory for later, and no download-complete is
    // emitted here.
    if (client_running)
      return Staged{StagedUpdate{
          .archive_path = std::move(*archive_path), .manifest = manifest, .temp_dir = temp_dir}};

    // A failed unpack or verify starts a fresh download, which truncates the partial archive.
    if (auto installed = unpack_and_verify(*archive_path, install_dir, manifest); !installed) {
      last_error = std::move(installed.error());
      continue;
    }

    remove_temp_dir(temp_dir);
    // files_downloaded counts every file in the manifest, not only those that changed.
    DownloadComplete record{.success = true,
                            .errors = {},
                            .files_downloaded = static_cast<std::uint32_t>(manifest.files.size())};
    emit_download_complete(app, record);
    return Completed{std::move(record)};
  }

  remove_temp_dir(temp_dir);
  auto record = failure(std::move(last_error));
  emit_download_complete(app, record);
  return Failed{std::move(record)};
}

DownloadOutcome run_download(AppHandle app, std::string base_url, fs::path install_dir,
                             Manifest manifest, http::Client client, LocalFileMap local_files,
                             bool client_running, ServerTimeouts timeouts) {
  // When the local files already match, no directory is created and no request is sent.
  if (!out_of_step(manifest, local_files))
    return report_up_to_date(app);
  return run_attempts(std::move(app), std::move(base_url), std::move(install_dir),
                      std::move(manifest), std::move(client), client_running, timeouts);
}

}  // namespace launcher_lib::downloader
