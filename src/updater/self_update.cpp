/*
 * Runs the self-update flow. `check` offers a newer release under a new rid, `claim` marks that
 * rid busy for one job, and `run` performs the job's steps and then updates or drops the pending
 * entry. `mutex_` guards the shared state: the pending map, the client and package directory made
 * on first use, and the closed flag. It is never held across a download, a verification or an
 * install. A download-only job leaves its package in the pending entry, and a later install job
 * verifies that package again before dpkg reads it.
 */
#include "updater/self_update.h"

#include <fmt/format.h>

#include "updater/install.h"

namespace launcher_lib::updater {

std::filesystem::path package_dir_parent() {
  std::error_code ec;
  auto directory = std::filesystem::temp_directory_path(ec);
  // If the temporary directory cannot be determined, "/tmp" is used.
  return ec ? std::filesystem::path("/tmp") : directory;
}

std::expected<std::filesystem::path, std::string> SelfUpdate::package_dir() {
  std::lock_guard lock(mutex_);
  // Once `close` has run, no new directory is made, so nothing is left behind after shutdown.
  if (closed_)
    return std::unexpected(std::string("the launcher is closing"));
  if (!packages_) {
    auto made = PackageDir::create(package_dir_parent());
    if (!made)
      return std::unexpected(made.error());
    packages_ = std::move(*made);
  }
  return packages_->path();
}

std::expected<http::Client, std::string> SelfUpdate::http() {
  std::lock_guard lock(mutex_);
  if (!client_) {
    auto created = http::Client::create();
    if (!created)
      return std::unexpected(created.error());
    client_ = std::move(*created);
  }
  return *client_;
}

std::expected<std::optional<OfferedUpdate>, std::string> SelfUpdate::check() {
  auto client = http();
  if (!client)
    return std::unexpected(client.error());
  // The network check runs without the lock. The lock is taken only to number and record the
  // result.
  auto found = check_for_update(*client, settings_.endpoints, settings_.target, settings_.limits);
  if (!found)
    return std::unexpected(found.error());
  if (!*found)
    return std::nullopt;
  std::lock_guard lock(mutex_);
  const std::uint64_t rid = next_rid_++;
  // The pending entry keeps its own copy of the release, and the caller receives the moved
  // original.
  updates_[rid] = Pending{.release = **found};
  return OfferedUpdate{.rid = rid, .release = std::move(**found)};
}

std::expected<ClaimedUpdate, std::string> SelfUpdate::claim(std::uint64_t rid, UpdateSteps steps) {
  std::lock_guard lock(mutex_);
  auto it = updates_.find(rid);
  if (it == updates_.end())
    return std::unexpected(fmt::format("the update {} is not known", rid));
  if (it->second.busy)
    return std::unexpected(fmt::format("the update {} is already being worked on", rid));
  // Because the claim sets `busy` under the lock, a second claim of the same rid fails until `run`
  // ends. An install-only job therefore finds its package still present.
  if (steps == UpdateSteps::install && !it->second.package)
    return std::unexpected(fmt::format("the update {} has not been downloaded", rid));
  it->second.busy = true;
  return ClaimedUpdate{.rid = rid, .release = it->second.release, .steps = steps};
}

std::expected<void, std::string> SelfUpdate::run(const ClaimedUpdate& job,
                                                 const UpdateProgress& progress) {
  auto done = steps(job, progress);
  std::lock_guard lock(mutex_);
  auto it = updates_.find(job.rid);
  if (it != updates_.end()) {
    it->second.busy = false;
    // A package is kept only between a download and its install.
    if (!done)
      it->second.package.reset();
    if (done && job.steps != UpdateSteps::download)
      updates_.erase(it);
  }
  return done;
}

void SelfUpdate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Removing the directory deletes the packages inside it, including any that are still kept in
  // pending entries.
  if (packages_)
    packages_->remove();
}

std::expected<void, std::string> SelfUpdate::steps(const ClaimedUpdate& job,
                                                   const UpdateProgress& progress) {
  // The key and signature are parsed afresh for each job, so a bad key or signature fails before
  // anything is downloaded.
  auto key = parse_public_key(settings_.pubkey);
  if (!key)
    return std::unexpected(key.error());
  auto signature = parse_signature(job.release.signature);
  if (!signature)
    return std::unexpected(signature.error());

  std::shared_ptr<TempFile> package;
  // Both download-only and download-and-install jobs fetch the package. Only install-only jobs
  // reuse the package kept from an earlier download.
  if (job.steps != UpdateSteps::install) {
    auto fetched = fetch_verified(job.release, *key, *signature, progress);
    if (!fetched)
      return std::unexpected(fetched.error());
    package = std::move(*fetched);
    std::lock_guard lock(mutex_);
    if (auto it = updates_.find(job.rid); it != updates_.end())
      it->second.package = package;
  } else {
    {
      std::lock_guard lock(mutex_);
      package = updates_.at(job.rid).package;
    }
    // The file was verified when it was downloaded; what dpkg reads is what is checked now.
    if (auto verified = verify_package(*package, job.release, *key, *signature); !verified)
      return verified;
  }
  if (job.steps == UpdateSteps::download)
    return {};
  // For a combined job, the package was stored above, but `run` erases the entry after this
  // install succeeds.
  return install_package(package->path());
}

std::expected<std::shared_ptr<TempFile>, std::string> SelfUpdate::fetch_verified(
    const Release& release, const PublicKey& key, const Signature& signature,
    const UpdateProgress& progress) {
  auto client = http();
  if (!client)
    return std::unexpected(client.error());
  // The client is made before the directory, so a client failure creates no directory.
  auto directory = package_dir();
  if (!directory)
    return std::unexpected(directory.error());
  auto file =
      download_package(*client, release.url, *directory, progress.download, settings_.limits);
  if (!file)
    return std::unexpected(file.error());
  if (auto verified = verify_package(**file, release, key, signature); !verified)
    return std::unexpected(verified.error());  // the file is deleted with `file`
  // The `verified` callback is optional and is reported only after both the signature and the
  // control fields hold.
  if (progress.verified)
    progress.verified();
  return std::shared_ptr<TempFile>(std::move(*file));
}

// The package's signature and its control fields, checked on the file as it is now.
std::expected<void, std::string> SelfUpdate::verify_package(const TempFile& package,
                                                            const Release& release,
                                                            const PublicKey& key,
                                                            const Signature& signature) const {
  // The signature is checked first, so dpkg-deb reads the control fields only from a file whose
  // contents the signature covers.
  if (auto verified = verify_file(package.path(), key, signature); !verified)
    return verified;
  auto fields = read_package_fields(package.path());
  if (!fields)
    return std::unexpected(fields.error());
  return check_package_fields(*fields, settings_.package_name, release.version,
                              settings_.target.current_version);
}

}  // namespace launcher_lib::updater
