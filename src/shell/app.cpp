#include "shell/app.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "os/process.h"
#include "shell/shell.h"

namespace launcher_shell {
namespace {

// Starts this executable again with the arguments it was started with.
void exec_self() {
  std::vector<std::string> parts = launcher_lib::os::own_arguments();
  std::vector<char*> argv;
  for (auto& p : parts)
    argv.push_back(p.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
}

// A termination signal ends the application like a closed window, so that every plugin's
// `on_exit` runs (pending saves reach the disk, downloaded packages are deleted); afterwards
// the process ends by that signal as it would have without the handler.
struct SignalExit {
  Shell* shell = nullptr;
  int signal = 0;
};

void watch_termination_signals(SignalExit& state, std::vector<guint>& sources) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct Watch {
      SignalExit* state;
      int signal;
    };
    sources.push_back(g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal,
        [](gpointer data) -> gboolean {
          auto* watch = static_cast<Watch*>(data);
          if (watch->state->signal == 0) {
            watch->state->signal = watch->signal;
            watch->state->shell->exit(0);
          }
          return G_SOURCE_CONTINUE;
        },
        new Watch{&state, signal}, [](gpointer data) { delete static_cast<Watch*>(data); }));
  }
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
  SignalExit signalled{&shell};
  std::vector<guint> signal_sources;
  watch_termination_signals(signalled, signal_sources);
  gtk_main();
  for (guint source : signal_sources)
    g_source_remove(source);
  shell.run_plugin_exits();
  if (signalled.signal != 0) {
    std::signal(signalled.signal, SIG_DFL);
    std::raise(signalled.signal);
  }
  if (shell.restart_requested())
    exec_self();  // returns only when the new image cannot start; then end normally
  if (shell.exit_code() != 0)
    std::exit(shell.exit_code());
  return {};
}

}  // namespace launcher_shell
