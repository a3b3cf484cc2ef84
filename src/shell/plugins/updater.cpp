#include "shell/plugins/updater.h"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "http/client.h"
#include "runtime/runtime.h"
#include "shell/context.h"
#include "shell/updater_settings.h"
#include "updater/fetch.h"
#include "updater/install.h"
#include "updater/minisign.h"
#include "updater/package_dir.h"

namespace launcher_shell {
namespace {

namespace up = launcher_lib::updater;
using nlohmann::json;

struct Pending {
  up::Release release;
  std::shared_ptr<up::TempFile> package;  // downloaded and verified, in the package directory
  bool busy = false;
};

std::filesystem::path temp_root() {
  std::error_code ec;
  auto directory = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : directory;
}

// Shared with the jobs on the blocking pool.
struct State {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string settings_error;  // non-empty when the settings are unusable
  ShellServices* shell = nullptr;
  up::FetchLimits limits;

  std::mutex mutex;
  std::optional<launcher_lib::http::Client> client;
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, Pending> updates;
  // Made on the first download; removed with every package in it when the launcher ends.
  std::unique_ptr<up::PackageDir> packages;
  bool closed = false;

  std::expected<std::filesystem::path, std::string> package_dir() {
    std::lock_guard lock(mutex);
    if (closed)
      return std::unexpected(std::string("the launcher is closing"));
    if (!packages) {
      auto made = up::PackageDir::create(temp_root());
      if (!made)
        return std::unexpected(made.error());
      packages = std::move(*made);
    }
    return packages->path();
  }

  std::expected<launcher_lib::http::Client, std::string> http() {
    std::lock_guard lock(mutex);
    if (!client) {
      auto created = launcher_lib::http::Client::create();
      if (!created)
        return std::unexpected(created.error());
      client = std::move(*created);
    }
    return *client;
  }
};

up::BuildTarget build_target() {
  return up::BuildTarget{.bundle_type = std::string(kBundleType),
                         .current_version = std::string(kVersion)};
}

json update_object(std::uint64_t rid, const up::Release& release) {
  json meta = {{"rid", rid},
               {"currentVersion", std::string(kVersion)},
               {"version", release.version},
               {"rawJson", release.raw}};
  if (release.pub_date)
    meta["date"] = *release.pub_date;
  if (release.notes)
    meta["body"] = *release.notes;
  return meta;
}

std::expected<std::uint64_t, std::string> rid_arg(const json& args) {
  // A whole number that is not negative (parsed JSON keeps such numbers signed or unsigned).
  const bool whole = args.is_object() && args.contains("rid") && args["rid"].is_number_integer() &&
                     (args["rid"].is_number_unsigned() || args["rid"].get<std::int64_t>() >= 0);
  if (!whole)
    return std::unexpected(
        std::string("invalid args `rid` for the updater: expected an update id"));
  return args["rid"].get<std::uint64_t>();
}

// The package's signature and its control fields, checked on the file as it is now.
std::expected<void, std::string> verify_package(const up::TempFile& package,
                                                const up::Release& release,
                                                const up::PublicKey& key,
                                                const up::Signature& signature) {
  if (auto verified = up::verify_file(package.path(), key, signature); !verified)
    return verified;
  auto fields = up::read_package_fields(package.path());
  if (!fields)
    return std::unexpected(fields.error());
  return up::check_package_fields(*fields, kPackageName, release.version, kVersion);
}

class Updater : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  void on_start(ShellServices& shell) override {
    // Packages that an earlier run left behind (it was killed, or crashed). A download of this
    // run may start meanwhile: its directory is locked, so it is never taken for a stale one.
    launcher_lib::runtime::spawn_blocking([] { up::remove_stale_package_dirs(temp_root()); });
    state_->shell = &shell;
    const json settings = shell.plugin_config("updater");
    const bool valid = settings.is_object() && settings.contains("endpoints") &&
                       settings["endpoints"].is_array() && settings.contains("pubkey") &&
                       settings["pubkey"].is_string();
    if (valid)
      for (const auto& endpoint : settings["endpoints"])
        if (endpoint.is_string())
          state_->endpoints.push_back(endpoint.get<std::string>());
    if (!valid || state_->endpoints.size() != settings["endpoints"].size()) {
      state_->settings_error = "the updater settings are invalid";
      return;
    }
    state_->pubkey = settings["pubkey"].get<std::string>();
  }

  void on_exit() override {
    // A download still running writes on into a deleted file until the process ends.
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    if (state_->packages)
      state_->packages->remove();
  }

  bool handle(PluginCall& call) override {
    const auto& command = call.command;
    if (command != "check" && command != "download" && command != "install" &&
        command != "download_and_install")
      return false;
    if (!state_->settings_error.empty() || !state_->shell) {
      call.responder.reject(state_->settings_error.empty() ? "the updater has not started"
                                                           : state_->settings_error);
      return true;
    }
    if (command == "check") {
      check(call);
      return true;
    }
    auto rid = rid_arg(call.args);
    if (!rid) {
      call.responder.reject(rid.error());
      return true;
    }
    std::optional<std::uint64_t> channel;
    if (call.args.contains("onEvent"))
      channel = channel_id(call.args["onEvent"]);
    const bool download = command != "install";
    const bool install = command != "download";
    auto claimed = claim(*rid, download);
    if (!claimed) {
      call.responder.reject(claimed.error());
      return true;
    }
    launcher_lib::runtime::spawn_blocking([state = state_, rid = *rid, release = *claimed, channel,
                                           download, install,
                                           responder = std::move(call.responder)]() mutable {
      auto done = run(*state, rid, release, channel, download, install);
      {
        std::lock_guard lock(state->mutex);
        auto it = state->updates.find(rid);
        if (it != state->updates.end()) {
          it->second.busy = false;
          // A package is kept only between a download and its install.
          if (!done)
            it->second.package.reset();
          if (done && install)
            state->updates.erase(it);
        }
      }
      if (done)
        responder.resolve(nullptr);
      else
        responder.reject(done.error());
    });
    return true;
  }

 private:
  void check(PluginCall& call) {
    launcher_lib::runtime::spawn_blocking([state = state_,
                                           responder = std::move(call.responder)]() mutable {
      auto client = state->http();
      if (!client)
        return responder.reject(client.error());
      auto found = up::check_for_update(*client, state->endpoints, build_target(), state->limits);
      if (!found)
        return responder.reject(found.error());
      if (!*found)
        return responder.resolve(nullptr);
      std::uint64_t rid;
      {
        std::lock_guard lock(state->mutex);
        rid = state->next_rid++;
        state->updates[rid] = Pending{.release = **found};
      }
      responder.resolve(update_object(rid, **found));
    });
  }

  // Marks the update busy so that two calls never work on it at once; its release.
  std::expected<up::Release, std::string> claim(std::uint64_t rid, bool download) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->updates.find(rid);
    if (it == state_->updates.end())
      return std::unexpected(fmt::format("the update {} is not known", rid));
    if (it->second.busy)
      return std::unexpected(fmt::format("the update {} is already being worked on", rid));
    if (!download && !it->second.package)
      return std::unexpected(fmt::format("the update {} has not been downloaded", rid));
    it->second.busy = true;
    return it->second.release;
  }

  static std::expected<void, std::string> run(State& state, std::uint64_t rid,
                                              const up::Release& release,
                                              std::optional<std::uint64_t> channel, bool download,
                                              bool install) {
    // Key and signature first: nothing is downloaded for a release that can never verify.
    auto key = up::parse_public_key(state.pubkey);
    if (!key)
      return std::unexpected(key.error());
    auto signature = up::parse_signature(release.signature);
    if (!signature)
      return std::unexpected(signature.error());

    std::shared_ptr<up::TempFile> package;
    if (download) {
      auto fetched = fetch_verified(state, release, *key, *signature, channel);
      if (!fetched)
        return std::unexpected(fetched.error());
      package = std::move(*fetched);
      std::lock_guard lock(state.mutex);
      if (auto it = state.updates.find(rid); it != state.updates.end())
        it->second.package = package;
    } else {
      {
        std::lock_guard lock(state.mutex);
        package = state.updates.at(rid).package;
      }
      // The file was verified when it was downloaded; what dpkg reads is what is checked now.
      if (auto verified = verify_package(*package, release, *key, *signature); !verified)
        return verified;
    }
    if (!install)
      return {};
    return up::install_package(package->path());
  }

  static std::expected<std::shared_ptr<up::TempFile>, std::string> fetch_verified(
      State& state, const up::Release& release, const up::PublicKey& key,
      const up::Signature& signature, std::optional<std::uint64_t> channel) {
    auto client = state.http();
    if (!client)
      return std::unexpected(client.error());
    auto directory = state.package_dir();
    if (!directory)
      return std::unexpected(directory.error());

    auto send = [&](json message) {
      if (channel)
        state.shell->send_to_channel(*channel, message.dump());
    };
    up::DownloadProgress progress;
    progress.started = [&](std::optional<std::uint64_t> length) {
      json data = json::object();
      if (length)
        data["contentLength"] = *length;
      send({{"event", "Started"}, {"data", data}});
    };
    progress.chunk = [&](std::uint64_t length) {
      send({{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
    };
    auto file = up::download_package(*client, release.url, *directory, progress, state.limits);
    if (!file)
      return std::unexpected(file.error());
    if (auto verified = verify_package(**file, release, key, signature); !verified)
      return std::unexpected(verified.error());  // the file is deleted with `file`
    send({{"event", "Finished"}});
    return std::shared_ptr<up::TempFile>(std::move(*file));
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

PluginPtr make_updater_plugin() {
  return std::make_unique<Updater>();
}

}  // namespace launcher_shell
