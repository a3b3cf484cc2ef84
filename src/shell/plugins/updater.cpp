/*
 * Implements the updater plugin. `on_start` queues a background cleanup of package directories
 * left by earlier runs, then turns the context's `updater` settings into one shared `SelfUpdate`.
 * `handle` takes four commands. `check` runs the lookup on the blocking pool and answers with
 * `update_object`'s JSON. The other three parse `rid` and an optional `onEvent` channel, claim the
 * job on the calling thread, then run it on the pool, sending download progress to the channel.
 * Each pool job holds its own copy of the `SelfUpdate` pointer, and `on_exit` closes it.
 */
#include "shell/plugins/updater.h"

#include <memory>

#include "commands/args.h"
#include "runtime/runtime.h"
#include "shell/context.h"
#include "shell/updater_settings.h"
#include "updater/self_update.h"

namespace launcher_shell {
namespace {

namespace args = launcher_lib::commands::args;
namespace up = launcher_lib::updater;
using nlohmann::json;

// The context's `updater` settings, or none when they are not of their form.
std::optional<up::UpdaterSettings> read_settings(const json& settings) {
  // Wrong or missing fields reject the settings as a whole; package name, bundle type and current
  // version come from build constants, not from the settings.
  if (!settings.is_object() || !settings.contains("endpoints") ||
      !settings["endpoints"].is_array() || !settings.contains("pubkey") ||
      !settings["pubkey"].is_string())
    return std::nullopt;
  up::UpdaterSettings read{
      .pubkey = settings["pubkey"].get<std::string>(),
      .package_name = std::string(kPackageName),
      .target = up::BuildTarget{.bundle_type = std::string(kBundleType),
                                .current_version = std::string(kVersion)},
  };
  // One non-string endpoint rejects everything rather than being skipped: ["a", 1] yields none,
  // and every command then answers that the settings are invalid.
  for (const auto& endpoint : settings["endpoints"]) {
    if (!endpoint.is_string())
      return std::nullopt;
    read.endpoints.push_back(endpoint.get<std::string>());
  }
  return read;
}

// `date` and `body` appear only when the release carries them; `rid` is what a later download or
// install call passes back.
json update_object(const up::OfferedUpdate& offered) {
  const auto& release = offered.release;
  json meta = {{"rid", offered.rid},
               {"currentVersion", std::string(kVersion)},
               {"version", release.version},
               {"rawJson", release.raw}};
  if (release.pub_date)
    meta["date"] = *release.pub_date;
  if (release.notes)
    meta["body"] = *release.notes;
  return meta;
}

// Whatever reason `args` gives for refusing `rid`, the answer is this one fixed text.
std::expected<std::uint64_t, std::string> rid_arg(const json& call_args, std::string_view command) {
  auto rid = args::unsigned_integer(call_args, "rid", command, "an update id");
  if (!rid)
    return std::unexpected(
        std::string("invalid args `rid` for the updater: expected an update id"));
  return *rid;
}

// The page channel the progress goes to; none when the page gave none.
std::expected<std::optional<std::uint64_t>, std::string> channel_arg(const json& call_args,
                                                                     std::string_view command) {
  // Three outcomes: an error for a non-string `onEvent`, an empty optional when it is absent, or
  // the parsed id. A string that `channel_id` cannot parse gets the usual invalid-args text.
  auto given =
      args::optional_of(call_args, "onEvent", command, {json::value_t::string}, "a channel");
  if (!given)
    return std::unexpected(std::move(given.error()));
  if (!*given)
    return std::optional<std::uint64_t>();
  auto id = channel_id(**given);
  if (!id)
    return std::unexpected(
        args::invalid("onEvent", command, args::type_reason(**given, "a channel")));
  return id;
}

class Updater : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  // The cleanup is queued before the settings are read, so it runs even when the updater cannot be
  // used.
  void on_start(ShellServices& shell) override {
    // Packages that an earlier run left behind (it was killed, or crashed). A download of this
    // run may start meanwhile: its directory is locked, so it is never taken for a stale one.
    launcher_lib::runtime::spawn_blocking(
        [] { up::remove_stale_package_dirs(up::package_dir_parent()); });
    shell_ = &shell;
    if (auto settings = read_settings(shell.plugin_config("updater")))
      updates_ = std::make_shared<up::SelfUpdate>(std::move(*settings));
  }

  void on_exit() override {
    if (updates_)
      updates_->close();
  }

  bool handle(PluginCall& call) override {
    const auto& command = call.command;
    if (command != "check" && command != "download" && command != "install" &&
        command != "download_and_install")
      return false;
    // A set `shell_` means `on_start` ran, so a missing `updates_` can only be invalid settings.
    if (!updates_) {
      call.responder.reject(shell_ ? "the updater settings are invalid"
                                   : "the updater has not started");
      return true;
    }
    if (command == "check") {
      check(call);
      return true;
    }
    // `rid` is checked before `onEvent`, so a call with both wrong reports `rid`.
    auto rid = rid_arg(call.args, command);
    if (!rid) {
      call.responder.reject(rid.error());
      return true;
    }
    auto channel = channel_arg(call.args, command);
    if (!channel) {
      call.responder.reject(channel.error());
      return true;
    }
    const auto steps = command == "download"  ? up::UpdateSteps::download
                       : command == "install" ? up::UpdateSteps::install
                                              : up::UpdateSteps::download_and_install;
    // Claiming happens here, on the calling thread, so a refused claim is answered before any work
    // is queued.
    auto claimed = updates_->claim(*rid, steps);
    if (!claimed) {
      call.responder.reject(claimed.error());
      return true;
    }
    // Everything the job needs is captured by value or moved in, so `call` may go away. The
    // progress callbacks capture locals by reference, which stay alive while `run` executes.
    launcher_lib::runtime::spawn_blocking([updates = updates_, shell = shell_, job = *claimed,
                                           channel = *channel,
                                           responder = std::move(call.responder)]() mutable {
      // Without a channel the job still runs; only the progress messages are skipped.
      auto send = [&](json message) {
        if (channel)
          shell->send_to_channel(*channel, message.dump());
      };
      up::UpdateProgress progress;
      progress.download.started = [&](std::optional<std::uint64_t> length) {
        json data = json::object();
        if (length)
          data["contentLength"] = *length;
        send({{"event", "Started"}, {"data", data}});
      };
      progress.download.chunk = [&](std::uint64_t length) {
        send({{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
      };
      progress.verified = [&] { send({{"event", "Finished"}}); };
      if (auto done = updates->run(job, progress); done)
        responder.resolve(nullptr);
      else
        responder.reject(done.error());
    });
    return true;
  }

 private:
  // Three answers: the error text, null when nothing newer exists, or the offer object.
  void check(PluginCall& call) {
    launcher_lib::runtime::spawn_blocking(
        [updates = updates_, responder = std::move(call.responder)]() mutable {
          auto found = updates->check();
          if (!found)
            return responder.reject(found.error());
          if (!*found)
            return responder.resolve(nullptr);
          responder.resolve(update_object(**found));
        });
  }

  ShellServices* shell_ = nullptr;
  std::shared_ptr<up::SelfUpdate> updates_;  // shared with the jobs on the blocking pool
};

}  // namespace

PluginPtr make_updater_plugin() {
  return std::make_unique<Updater>();
}

}  // namespace launcher_shell
