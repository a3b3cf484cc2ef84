// The self-updater's place in the plugin order; it takes its settings from the application
// context when the shell starts ({"endpoints": [...], "pubkey": "..."}). It answers no command yet,
// so every "plugin:updater|..." call is answered "Command {} not found".
#pragma once

#include <nlohmann/json.hpp>

#include "shell/plugin.h"

namespace launcher_shell {

PluginPtr make_updater_plugin();

}  // namespace launcher_shell
