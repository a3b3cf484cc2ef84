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

#include <memory>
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
};

using PluginPtr = std::unique_ptr<Plugin>;

}  // namespace launcher_shell
