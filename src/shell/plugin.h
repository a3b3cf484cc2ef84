// The contract between the desktop shell and its plugins.
//
// A page command named "plugin:<group>|<command>" that the permission set allows reaches the
// plugin registered under <group> as one `PluginCall`. The shell owns routing, the permission
// check and the transport; a plugin only sees the command part, its JSON arguments, the
// calling window's label and a responder.
//
// Threads: `handle` and `on_exit` are called on the GTK main thread only. A plugin may answer
// at once or later from any thread (the responder is thread-safe); it must not touch GTK
// objects off the main thread (post with `g_main_context_invoke` / `g_idle_add`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "request.h"

namespace launcher_shell {

// One command addressed to a plugin.
struct PluginCall {
  // The command part after "plugin:<group>|", byte for byte as the page sent it ("load").
  std::string command;
  // The JSON arguments as sent; normally an object of named arguments, `null` when the page
  // sent none.
  nlohmann::json args = nlohmann::json::object();
  // The label of the window the request came from ("main").
  std::string window_label;
  // Emits events to every listener of every page; safe from any thread.
  launcher_lib::AppHandle app;
  // Answers once: `resolve(value)` or `reject(value)`; every failure value is a JSON string.
  launcher_lib::Responder responder;
};

// What the running shell offers its plugins; valid from `on_start` until the process ends.
// Main thread only.
class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Ends the application with `code`: every plugin's `on_exit` runs, then the process exits.
  virtual void exit(int code) = 0;
  // Like `exit`, then starts the executable again with the same arguments.
  virtual void restart() = 0;
  // The launcher window (a GtkWindow*), or nullptr once it is gone.
  virtual void* main_window() = 0;
  // The plugin's settings from the application context (`null` when it has none).
  virtual nlohmann::json plugin_config(std::string_view plugin) const = 0;
  // Sends one message (JSON text) to the page's `Channel` with `id` (see `channel_id`); the
  // page's callback gets it parsed. Any thread; messages arrive in the order sent.
  virtual void send_to_channel(std::uint64_t id, std::string message_json) = 0;
};

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The group name the plugin is registered under ("store" for "plugin:store|load").
  virtual std::string_view name() const = 0;

  // Handles one command. Returns false when `call.command` is none of the plugin's commands;
  // the responder must then be left untouched and the shell answers "Command {} not found"
  // with the full name. Returns true when the plugin has answered or will answer (it may move
  // the responder out of `call` and answer later, from any thread).
  virtual bool handle(PluginCall& call) = 0;

  // Called once on the main thread when the application is about to end (last window closed,
  // `plugin:process|exit`, or a restart), before the process exits. Work that must reach the
  // disk (a pending save) is finished here, synchronously.
  virtual void on_exit() {}

  // Called once on the main thread after the window exists, before the page loads.
  virtual void on_start(ShellServices& shell) { (void)shell; }

  // Script installed at document start in the launcher's own pages (after the shell's
  // `window.__SHELL__`), or empty.
  virtual std::string_view page_script() const { return {}; }
};

using PluginPtr = std::unique_ptr<Plugin>;

// The id of a page `Channel` passed as an argument (it arrives as the text
// "__CHANNEL__:<id>"), or none when `arg` is not one.
std::optional<std::uint64_t> channel_id(const nlohmann::json& arg);

}  // namespace launcher_shell
