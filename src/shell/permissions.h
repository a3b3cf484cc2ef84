// The launcher window's permission set: which of the shell's command groups and plugin commands
// a page may call, and the opener's allowed addresses.
//
// Command names come in two kinds. The program's own commands (no "plugin:" prefix) go to the
// command dispatcher with no check at all. Every name beginning with "plugin:" (byte for byte,
// so the prefix in another case is an own command) is tested against the allowed map: the
// default sets of the shell's nine core groups and of the five plugins, and the window's close
// and start_dragging, each name with one grant for local pages (served from the application's
// own scheme) in a window whose label matches "main". The shell's own groups with a handler
// table supply their names from it (`core_groups.h`). The denied map is empty. The shell's
// internal command that delivers a message channel's data is exempt.
//
// Everything here is constant data built on first use and pure functions over it: no GTK, no
// allocation after the first call except for the refusal text. Any thread may call anything.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace launcher_shell::permissions {

inline constexpr std::string_view PLUGIN_PREFIX = "plugin:";

// The shell's internal command that hands a message channel's queued data to the page.
inline constexpr std::string_view CHANNEL_DATA_COMMAND = "plugin:__shell_channel|fetch_data";

enum class ExecutionContext { Local, Remote };

// One grant stored under a command name. A grant matches a caller when its context is the
// caller's and the window label matches one of `windows` or the web-view label one of `webviews`
// (glob patterns, see `glob_match`).
struct Grant {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

using CommandGrants = std::map<std::string, std::vector<Grant>, std::less<>>;

// A scope: values a plugin accepts and values it refuses. The opener's values are objects
// with one member `url` holding a glob pattern.
struct Scope {
  std::vector<nlohmann::json> allowed;
  std::vector<nlohmann::json> denied;
};

// The allowed full command names ("plugin:" + group + "|" + command) with their grants.
const CommandGrants& allowed_commands();
// Empty: nothing is denied beyond what `allowed_commands` lacks.
const CommandGrants& denied_commands();
// The global scope of a plugin by name ("opener" is the only one), or nullptr.
const Scope* global_scope(std::string_view plugin);

// Where a page's command request goes.
enum class Route {
  Dispatcher,   // one of the program's own commands (or an unknown name): the dispatcher decides
  ChannelData,  // the exempt message-channel command
  Plugin,       // a "plugin:" command: `check_plugin_command` first, then its group's handler
};
Route route_command(std::string_view name);

// "Command {} not allowed by ACL" with `name` exactly as received.
std::string acl_refusal(std::string_view name);

// The check for a "plugin:" command from a page. `local_origin` is true when the page was
// served from the application's own scheme. Fails with `acl_refusal(name)` when no allowed
// grant under exactly `name` matches the caller (or a denied one does).
std::expected<void, std::string> check_plugin_command(std::string_view name,
                                                      std::string_view window_label,
                                                      bool local_origin,
                                                      std::string_view webview_label = {});

// "plugin:window|start_dragging" → {"window", "start_dragging"}; nullopt when `name` lacks
// the prefix or the "|".
struct PluginCommand {
  std::string_view group;
  std::string_view command;
};
std::optional<PluginCommand> split_plugin_command(std::string_view name);

// Glob match over the whole text: "*" any run of characters (also none, also "/"), "?" one
// character, every other character itself, byte for byte.
bool glob_match(std::string_view pattern, std::string_view text);

// True when the opener may open `url`: it matches one of the opener scope's allowed `url`
// patterns ("mailto:*", "tel:*", "http://*", "https://*") and none of its denied ones.
bool opener_url_allowed(std::string_view url);

}  // namespace launcher_shell::permissions
