// The process plugin: `exit` ({code}) ends the application with that status after every
// plugin's exit work; `restart` ends it and starts the executable again.
#pragma once

#include "shell/plugin.h"

namespace launcher_shell {

PluginPtr make_process_plugin();

}  // namespace launcher_shell
