// The application builder and the run call: creates the window "main" from the context,
// serves the embedded assets and the command interface, and runs the GTK main loop.
// Main thread only.
#pragma once

#include <expected>
#include <string>

#include "shell/context.h"
#include "shell/plugin.h"
#include "shell/plugin_host.h"

namespace launcher_shell {

struct RunOptions {
  // Allow WebKit automation (WebDriver) and hand the main view to an automation session.
  bool automation = false;
};

class Builder {
 public:
  // Adds a plugin; plugins are started in the order they were added.
  Builder& plugin(PluginPtr plugin);
  // The handler for the program's own commands.
  Builder& invoke_handler(CommandHandler handler);

  // Runs until the application ends (the window closed or `plugin:process|exit`). The error
  // text when the display cannot be opened, the window cannot be made, or the page's web
  // process ended three times within a minute (each earlier end loads the page again).
  std::expected<void, std::string> run(AppContext context, RunOptions options);

 private:
  PluginHost host_;
};

}  // namespace launcher_shell
