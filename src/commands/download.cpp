#include "commands/download.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/client_process.h"
#include "commands/config.h"
#include "downloader/apply.h"
#include "downloader/event_payloads.h"
#include "downloader/fetch.h"
#include "downloader/orphans.h"
#include "downloader/run.h"
#include "downloader/scan.h"
#include "downloader/verify.h"
#include "os/error.h"
#include "os/file_lock.h"
#include "os/remove_tree.h"
#include "platform.h"
#include "runtime/runtime.h"

namespace launcher_lib::commands::download {

StagedSlot& STAGED_UPDATE() {
  static StagedSlot* slot = new StagedSlot();
  return *slot;
}

std::optional<http::Client> HTTP_CLIENT() {
  static std::mutex* making = new std::mutex();
  static std::optional<http::Client>* slot = new std::optional<http::Client>();
  std::lock_guard lock(*making);
  if (!*slot) {
    auto client = http::Client::create();
    if (!client) {
      fmt::print(stderr, "Failed to create HTTP client: {}\n", client.error());
      return std::nullopt;
    }
    *slot = std::move(*client);
  }
  return *slot;
}

std::expected<std::string, std::string> cdn_url_from(const std::optional<nlohmann::json>& value) {
  if (value && value->is_string())
    return value->get<std::string>();
  return std::unexpected(std::string("S3_CDN_URL not configured for this platform"));
}

std::expected<std::string, std::string> get_cdn_url() {
  return cdn_url_from(config::get_platform_value("S3_CDN_URL"));
}

bool is_client_running() {
  auto names = client_process::client_names(config::get_platform_value("CLIENTS"));
  if (names.empty())
    return false;
  return client_process::any_process_named(names);
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRepairWhileRunning =
    "The game client is currently running. Please close it before repairing.";
constexpr std::string_view kApplyWhileRunning =
    "The game client is still running. Please close it to finish the update.";

// The steps `start_download` and `repair_client` share, from the content-server address to
// the mapping of the run's outcome. The caller holds `INSTALL_LOCK`.
std::expected<void, std::string> download_steps(const AppHandle& app) {
  auto base_url = get_cdn_url();
  if (!base_url)
    return std::unexpected(std::move(base_url.error()));
  auto client = HTTP_CLIENT();  // reports its own failure on standard error
  if (!client)
    return std::unexpected(std::string("Failed to create HTTP client"));
  auto install_dir = platform::client_install_dir();
  if (!install_dir)
    return std::unexpected(std::move(install_dir.error()));
  // The local scan needs nothing from the manifest and changes nothing, so it runs while the
  // manifest is on its way; a failed fetch stops it and is reported as before.
  std::stop_source stop_scan;
  auto scan = runtime::spawn([dir = *install_dir, stop = stop_scan.get_token()] {
    return downloader::read_local_files(dir, stop);
  });
  auto manifest = downloader::fetch_manifest(*client, *base_url);
  if (!manifest) {
    stop_scan.request_stop();
    (void)scan.join();
    return std::unexpected(std::move(manifest.error()));
  }
  auto scanned = scan.join();
  if (!scanned)
    return std::unexpected(std::move(scanned.error()));
  // The process check and the clean-up come between the up-to-date test and the download, so
  // the test is made here, once, and the run is entered past it.
  downloader::DownloadOutcome outcome;
  if (!downloader::out_of_step(*manifest, *scanned)) {
    outcome = downloader::report_up_to_date(app);
  } else {
    const bool client_running = is_client_running();
    // Files the manifest does not list go only while the game cannot be using them.
    if (!client_running)
      (void)downloader::clean_orphaned_files(*install_dir, manifest->files);
    outcome = downloader::run_attempts(app, std::move(*base_url), std::move(*install_dir),
                                       std::move(*manifest), std::move(*client), client_running);
  }
  if (std::holds_alternative<downloader::Completed>(outcome) ||
      std::holds_alternative<downloader::Failed>(outcome)) {
    // Such a run leaves no temporary directory (removed at its end, or not made at all), so a
    // staged archive is gone with it: the slot must not offer it any longer.
    STAGED_UPDATE().lock()->reset();
  }
  if (auto* failed = std::get_if<downloader::Failed>(&outcome)) {
    if (failed->record.errors.empty())
      return std::unexpected(std::string("Download failed"));
    return std::unexpected(fmt::format("{}", fmt::join(failed->record.errors, "; ")));
  }
  if (auto* staged = std::get_if<downloader::Staged>(&outcome)) {
    auto slot = STAGED_UPDATE().lock();
    *slot = std::move(staged->update);  // a replaced update's files stay on disk
    downloader::emit_update_staged(app);
  }
  return {};
}

// Deletes the install directory with everything below it; nothing to do when it does not
// exist (symbolic links followed). A link is removed itself, never what it points to; any
// other file that is not a directory is refused with ENOTDIR.
std::expected<void, std::string> remove_install(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(os::error_text(errno));
  std::error_code ec;
  if (S_ISLNK(st.st_mode))
    fs::remove(dir, ec);
  else if (!S_ISDIR(st.st_mode))
    ec = std::make_error_code(std::errc::not_a_directory);
  else if (auto removed = os::remove_tree(dir); !removed)
    ec = std::error_code(removed.error(), std::generic_category());
  if (ec)
    return std::unexpected(os::error_text(ec.value()));
  return {};
}

// A run's hold on the install directory: `INSTALL_LOCK` against the runs of this process, and
// behind it the lock file against those of other launchers on the same data directory. Given up
// in the reverse order.
class InstallRun {
 public:
  InstallRun(runtime::Mutex<std::monostate>::Guard in_process, std::optional<os::FileLock> file)
      : in_process_(std::move(in_process)), between_processes_(std::move(file)) {}

 private:
  runtime::Mutex<std::monostate>::Guard in_process_;
  std::optional<os::FileLock> between_processes_;
};

// The lock file is taken behind `INSTALL_LOCK`, so at most one blocking worker of this process
// waits for it. The directory it lives in is made first: the first install makes it anyway.
// Without a lock file (the data directory cannot hold one) the run still goes on, kept apart
// from this process's runs only, and meets the disk's failure in its own steps.
InstallRun hold_install() {
  auto in_process = INSTALL_LOCK().lock();
  std::optional<os::FileLock> file;
  if (auto dir = platform::client_install_dir()) {
    auto taken = runtime::blocking([path = install_lock_file(*dir)] {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      return os::FileLock::acquire(path);
    });
    if (taken && *taken)
      file = std::move(**taken);
  }
  return InstallRun(std::move(in_process), std::move(file));
}

}  // namespace

fs::path install_lock_file(const fs::path& install_dir) {
  return install_dir.parent_path() / "install.lock";
}

runtime::Mutex<std::monostate>& INSTALL_LOCK() {
  static auto* lock = new runtime::Mutex<std::monostate>();
  return *lock;
}

std::expected<void, std::string> start_download(const AppHandle& app) {
  auto run = hold_install();
  return download_steps(app);
}

std::expected<void, std::string> repair_client(const AppHandle& app) {
  auto run = hold_install();
  if (is_client_running())
    return std::unexpected(std::string(kRepairWhileRunning));
  STAGED_UPDATE().lock()->reset();  // its archive stays in the temporary directory

  auto install_dir = platform::client_install_dir();
  if (!install_dir)
    return std::unexpected(std::move(install_dir.error()));
  if (auto removed = runtime::blocking([dir = *install_dir] { return remove_install(dir); });
      !removed)
    return std::unexpected(fmt::format("Failed to delete game files: {}", removed.error()));

  return download_steps(app);
}

std::expected<void, std::string> apply_update(const AppHandle& app) {
  // The install lock comes first: a run that ends while this one waits may remove the staged
  // archive and forget the update, so the update is taken only when no run can change it.
  auto run = hold_install();
  downloader::StagedUpdate update;
  {
    auto slot = STAGED_UPDATE().lock();
    if (!slot->has_value())
      return std::unexpected(std::string("No staged update to apply"));
    if (is_client_running())
      return std::unexpected(std::string(kApplyWhileRunning));
    update = std::move(**slot);
    slot->reset();
  }
  auto install_dir = platform::client_install_dir();
  if (!install_dir)
    return std::unexpected(std::move(install_dir.error()));

  auto record = downloader::apply_staged_update(app, std::move(update), *install_dir);
  if (record.success)
    return {};
  return std::unexpected(fmt::format("{}", fmt::join(record.errors, "; ")));
}

bool has_staged_update() {
  return STAGED_UPDATE().lock()->has_value();
}

}  // namespace launcher_lib::commands::download
