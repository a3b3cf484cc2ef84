// The self-updater's flow behind the page's check, download and install: which releases are on
// offer (by update id), one job at a time per update, and what a package must pass before dpkg
// reads it. The desktop shell only translates page calls and progress messages to this.
//
// What gets installed: only an https package (redirects included), of bounded size and time
// (fetch.h), whose signature holds against `pubkey` and whose own control fields say it is
// `package_name` at exactly the announced version, newer than the running one (install.h). It
// is kept in a private package directory (package_dir.h) and checked again right before dpkg
// reads it. A package is deleted on every failure, after its install, and at `close`.
//
// Threads: `claim` and `close` never block (any thread, the GTK main thread included); `check`
// and `run` block on the network, the disk and the installer (the blocking pool only). One
// `SelfUpdate` is shared by every job; its calls are synchronised.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"
#include "updater/fetch.h"
#include "updater/minisign.h"
#include "updater/package_dir.h"
#include "updater/release_manifest.h"

namespace launcher_lib::updater {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // address templates (manifest.h), asked in turn
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string package_name;            // the Debian package an update must be
  BuildTarget target;                  // this build, with the running version
  FetchLimits limits;
};

// A release on offer, under the id that the later calls name it by.
struct OfferedUpdate {
  std::uint64_t rid = 0;
  Release release;
};

// What a job does with a claimed update.
enum class UpdateSteps { download, install, download_and_install };

// An update claimed for one job: no other job works on it until `run` has ended.
struct ClaimedUpdate {
  std::uint64_t rid = 0;
  Release release;
  UpdateSteps steps = UpdateSteps::download_and_install;
};

// Reports of a job that downloads.
struct UpdateProgress {
  DownloadProgress download;       // as the package arrives (fetch.h)
  std::function<void()> verified;  // once, when the downloaded package has passed its checks
};

// The temporary directory the package directories are made in (TMPDIR, else /tmp).
std::filesystem::path package_dir_parent();

class SelfUpdate {
 public:
  explicit SelfUpdate(UpdaterSettings settings) : settings_(std::move(settings)) {}

  // Asks the endpoints; none when nothing newer is published, else the release under a new id.
  // Fails with the HTTP client's text or `check_for_update`'s (fetch.h).
  std::expected<std::optional<OfferedUpdate>, std::string> check();

  // Marks the update `rid` busy for a job of `steps`. Fails with
  //   "the update RID is not known"
  //   "the update RID is already being worked on"
  //   "the update RID has not been downloaded"   (install alone, with no package kept)
  std::expected<ClaimedUpdate, std::string> claim(std::uint64_t rid, UpdateSteps steps);

  // Carries out a claimed job and gives the claim up. The key and the signature are read
  // first, so nothing is downloaded for a release that can never verify. A download keeps the
  // verified package for a later install; an install (alone) checks the kept file again. A
  // failed job drops the kept package; an installed update is forgotten. Fails with the first
  // failing step's text (minisign.h, fetch.h, install.h), or "the launcher is closing" once
  // `close` has run.
  std::expected<void, std::string> run(const ClaimedUpdate& job, const UpdateProgress& progress);

  // The launcher ends: every kept package goes with the package directory, and no job makes a
  // new one. A download still running writes on into a deleted file until the process ends.
  void close();

 private:
  struct Pending {
    Release release;
    std::shared_ptr<TempFile> package;  // downloaded and verified, in the package directory
    bool busy = false;
  };

  std::expected<std::filesystem::path, std::string> package_dir();
  std::expected<http::Client, std::string> http();
  std::expected<void, std::string> steps(const ClaimedUpdate& job, const UpdateProgress& progress);
  std::expected<std::shared_ptr<TempFile>, std::string> fetch_verified(
      const Release& release, const PublicKey& key, const Signature& signature,
      const UpdateProgress& progress);
  std::expected<void, std::string> verify_package(const TempFile& package, const Release& release,
                                                  const PublicKey& key,
                                                  const Signature& signature) const;

  const UpdaterSettings settings_;
  std::mutex mutex_;
  std::optional<http::Client> client_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, Pending> updates_;
  // Made on the first download; removed with every package in it at `close`.
  std::unique_ptr<PackageDir> packages_;
  bool closed_ = false;
};

}  // namespace launcher_lib::updater
