#include "shell/app.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "shell/shell.h"

namespace launcher_shell {
namespace {

// Starts this executable again with the arguments it was started with.
void exec_self() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> parts;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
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
  gtk_main();
  shell.run_plugin_exits();
  if (shell.restart_requested())
    exec_self();  // returns only when the new image cannot start; then end normally
  if (shell.exit_code() != 0)
    std::exit(shell.exit_code());
  return {};
}

}  // namespace launcher_shell
