#include "shell/plugins/process.h"

#include <memory>

namespace launcher_shell {
namespace {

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
    int code = 0;
    if (call.command == "exit" && call.args.is_object() && call.args.contains("code") &&
        call.args["code"].is_number_integer())
      code = call.args["code"].get<int>();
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
