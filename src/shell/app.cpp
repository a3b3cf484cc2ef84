/*
 * Builder gathers the plugins and the command handler into one PluginHost. run initialises GTK,
 * builds and starts a Shell over that host, and blocks in the GTK main loop. Afterwards it turns
 * the shell's failure, restart request or exit code into its result.
 */
#include "shell/app.h"

#include <unistd.h>

#include <vector>

#include "os/process.h"
#include "shell/core_groups.h"
#include "shell/shell.h"
#include "shell/termination_signals.h"

namespace launcher_shell {
namespace {

// Starts this executable again with the arguments it was started with.
void exec_self() {
  // argv holds pointers into `parts`, so `parts` must stay alive until execv.
  std::vector<std::string> parts = launcher_lib::os::own_arguments();
  std::vector<char*> argv;
  for (auto& p : parts)
    argv.push_back(p.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
}

}  // namespace

Builder& Builder::plugin(PluginPtr plugin) {
  host_.add(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  host_.set_command_handler(std::move(handler));
  return *this;
}

std::expected<void, std::string> Builder::run(AppContext context, RunOptions options) {
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected("cannot open display");
  Shell shell(std::move(context), host_, options.automation);
  add_core_groups(shell, host_);
  if (auto started = shell.start(); !started)
    return started;
  // Declared after `shell`, so it is destroyed before the shell that its handler captures by
  // reference.
  TerminationSignals signals([&shell] { shell.exit(0); });
  gtk_main();
  shell.run_plugin_exits();
  signals.end_by_received();
  if (!shell.failure().empty())
    return std::unexpected(shell.failure());
  if (shell.restart_requested())
    exec_self();  // returns only when the new image cannot start; then end normally
  // std::exit does not run the destructors of these locals.
  if (shell.exit_code() != 0)
    std::exit(shell.exit_code());
  return {};
}

}  // namespace launcher_shell
