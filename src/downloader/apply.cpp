#include "downloader/apply.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "downloader/download.h"
#include "downloader/orphans.h"
#include "downloader/run.h"
#include "downloader/unpack_and_verify.h"
#include "os/error.h"
#include "runtime/runtime.h"

namespace launcher_lib::downloader {

namespace fs = std::filesystem;

namespace {

DownloadComplete finish(const AppHandle& app, DownloadComplete record) {
  emit_download_complete(app, record);
  return record;
}

DownloadComplete failure(const AppHandle& app, std::string text) {
  return finish(
      app, DownloadComplete{.success = false, .errors = {std::move(text)}, .files_downloaded = 0});
}

// The staged archive must still be the one that was proved when it was staged: a run since
// may have removed or overwritten it, and without it the clean-up would delete files that
// nothing puts back. The text for a missing archive is the unpacker's.
std::expected<void, std::string> still_staged(const StagedUpdate& update) {
  auto present = runtime::blocking([path = update.archive_path]() -> int {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
  });
  if (!present)
    return std::unexpected(fmt::format("Failed to open zip: {}", present.error()));
  if (*present != 0)
    return std::unexpected(fmt::format("Failed to open zip: {}", os::error_text(*present)));
  return prove_archive(update.archive_path, update.manifest.archive);
}

}  // namespace

DownloadComplete apply_staged_update(const AppHandle& app, StagedUpdate update,
                                     const fs::path& install_dir) {
  if (auto staged = still_staged(update); !staged)
    return failure(app, fmt::format("Extraction failed: {}", staged.error()));

  const auto& files = update.manifest.files;
  (void)clean_orphaned_files(install_dir, files);

  if (auto installed = unpack_and_verify(update.archive_path, install_dir, update.manifest);
      !installed)
    return failure(app, std::move(installed.error()));

  remove_temp_dir(update.temp_dir);
  return finish(app,
                DownloadComplete{.success = true,
                                 .errors = {},
                                 .files_downloaded = static_cast<std::uint32_t>(files.size())});
}

}  // namespace launcher_lib::downloader
