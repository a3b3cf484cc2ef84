#include "shell/plugins/updater.h"

#include <memory>

namespace launcher_shell {
namespace {

class Updater : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  void on_start(ShellServices& shell) override { settings_ = shell.plugin_config("updater"); }
  bool handle(PluginCall&) override { return false; }

 private:
  nlohmann::json settings_;
};

}  // namespace

PluginPtr make_updater_plugin() {
  return std::make_unique<Updater>();
}

}  // namespace launcher_shell
