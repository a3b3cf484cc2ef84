#include "shell/plugins/process.h"

#include <memory>

#include "commands/args.h"

namespace launcher_shell {
namespace {

namespace args = launcher_lib::commands::args;

class Process : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  void on_start(ShellServices& shell) override { shell_ = &shell; }

  bool handle(PluginCall& call) override {
    if (call.command != "exit" && call.command != "restart")
      return false;
    if (!shell_) {
      call.responder.reject("the application is not running");
      return true;
    }
    // An exit without a code is a clean one.
    int code = 0;
    if (call.command == "exit") {
      auto given = args::optional_int(call.args, "code", call.command);
      if (!given) {
        call.responder.reject(given.error());
        return true;
      }
      code = given->value_or(0);
    }
    // The page is going away; answer first so nothing waits on a reply that cannot arrive.
    call.responder.resolve(nullptr);
    if (call.command == "exit")
      shell_->exit(code);
    else
      shell_->restart();
    return true;
  }

 private:
  ShellServices* shell_ = nullptr;
};

}  // namespace

PluginPtr make_process_plugin() {
  return std::make_unique<Process>();
}

}  // namespace launcher_shell
