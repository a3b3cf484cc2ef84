#include "shell/plugins/updater.h"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "http/client.h"
#include "runtime/runtime.h"
#include "shell/context.h"
#include "updater/fetch.h"
#include "updater/install.h"
#include "updater/minisign.h"

namespace launcher_shell {
namespace {

namespace up = launcher_lib::updater;
using nlohmann::json;

struct Pending {
  up::Release release;
  std::shared_ptr<up::TempFile> package;  // downloaded and verified
  bool busy = false;
};

// Shared with the jobs on the blocking pool.
struct State {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string settings_error;  // non-empty when the settings are unusable
  ShellServices* shell = nullptr;

  std::mutex mutex;
  std::optional<launcher_lib::http::Client> client;
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, Pending> updates;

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

class Updater : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  void on_start(ShellServices& shell) override {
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
    launcher_lib::runtime::spawn_blocking(
        [state = state_, responder = std::move(call.responder)]() mutable {
          auto client = state->http();
          if (!client)
            return responder.reject(client.error());
          auto found = up::check_for_update(*client, state->endpoints, build_target());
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
    std::shared_ptr<up::TempFile> package;
    if (download) {
      auto fetched = fetch_verified(state, release, channel);
      if (!fetched)
        return std::unexpected(fetched.error());
      package = std::move(*fetched);
      std::lock_guard lock(state.mutex);
      if (auto it = state.updates.find(rid); it != state.updates.end())
        it->second.package = package;
    } else {
      std::lock_guard lock(state.mutex);
      package = state.updates.at(rid).package;
    }
    if (!install)
      return {};
    return up::install_package(package->path());
  }

  static std::expected<std::shared_ptr<up::TempFile>, std::string> fetch_verified(
      State& state, const up::Release& release, std::optional<std::uint64_t> channel) {
    // Key and signature first: nothing is downloaded for a release that can never verify.
    auto key = up::parse_public_key(state.pubkey);
    if (!key)
      return std::unexpected(key.error());
    auto signature = up::parse_signature(release.signature);
    if (!signature)
      return std::unexpected(signature.error());
    auto client = state.http();
    if (!client)
      return std::unexpected(client.error());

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
    std::error_code ec;
    auto directory = std::filesystem::temp_directory_path(ec);
    if (ec)
      directory = "/tmp";
    auto file = up::download_package(*client, release.url, directory, progress);
    if (!file)
      return std::unexpected(file.error());
    if (auto verified = up::verify_file((*file)->path(), *key, *signature); !verified)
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
