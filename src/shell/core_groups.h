// The shell's own command groups that need the window: app, window and webview, each answering
// from a handler table; `add_core_groups` also registers the event and path groups.
//
// A group's handler table is the one list of its commands: the permission set grants exactly
// the names these functions return, so a command is added to a group and to the set at once.
#pragma once

#include <string_view>
#include <vector>

namespace launcher_shell {

class PluginHost;
class Shell;

std::vector<std::string_view> app_commands();
std::vector<std::string_view> window_commands();
std::vector<std::string_view> webview_commands();

// Registers app, event, window, webview and path on `host`; main thread only.
void add_core_groups(Shell& shell, PluginHost& host);

}  // namespace launcher_shell
