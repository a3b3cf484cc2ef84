// Routes the page's command requests: the program's own commands to the command handler,
// "plugin:" commands through the permission check to the plugin of their group.
// Main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "request.h"
#include "shell/plugin.h"

namespace launcher_shell {

// Receives the program's own commands; false when the name is none of them.
using CommandHandler = std::function<bool(launcher_lib::CommandRequest)>;

// One request as the transport delivers it.
struct PageRequest {
  std::string name;
  std::variant<nlohmann::json, launcher_lib::RawBytes> args = nlohmann::json::object();
  std::string window_label;
  // True when the page was served from the application's own scheme.
  bool local_origin = false;
  launcher_lib::AppHandle app;
  launcher_lib::Responder responder;
};

// "Command {} not found" with `name` as received.
std::string not_found(std::string_view name);

class PluginHost {
 public:
  // Registers `plugin` under its name; the first plugin of a name wins (each is added once).
  void add(PluginPtr plugin);
  void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

  // Answers `request` now or later (never leaves it unanswered when nothing takes it):
  //  * own command: the handler; "Command {} not found" when it declines;
  //  * the message-channel data command: answered by the shell, no check;
  //  * "plugin:" command: "Command {} not allowed by ACL" when the permission set refuses,
  //    else the group's plugin; "Command {} not found" for a group without a plugin or a
  //    command the plugin does not know. Raw-byte arguments reach a plugin as `null`.
  //  * a handler or plugin that throws: "Command {} failed: {reason}" (unless it answered).
  void route(PageRequest request);

  Plugin* find(std::string_view group) const;
  const std::vector<PluginPtr>& plugins() const { return plugins_; }

 private:
  std::vector<PluginPtr> plugins_;
  CommandHandler handler_;
};

}  // namespace launcher_shell
