// Test helper for the shell's plugins: one page call through a plugin, answered on any thread.
// Header only: the support library itself does not link the shell.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/plugin.h"

namespace launcher_test {

struct PluginAnswer {
  bool success = false;
  nlohmann::json value;
  bool operator==(const PluginAnswer&) const = default;
};

inline void PrintTo(const PluginAnswer& answer, std::ostream* out) {
  *out << (answer.success ? "ok " : "err ") << answer.value.dump();
}

// Sends `command` with `args` from window "main"; nullopt when the plugin does not handle the
// command. Waits at most `grace` for the answer (a guard against hangs, not a timing check)
// and then reads the answer as the failure "no answer".
inline std::optional<PluginAnswer> call_plugin(launcher_shell::Plugin& plugin, std::string command,
                                               nlohmann::json args, std::chrono::seconds grace) {
  auto promise = std::make_shared<std::promise<PluginAnswer>>();
  auto future = promise->get_future();
  launcher_shell::PluginCall request{
      std::move(command), std::move(args), "main", nullptr,
      launcher_lib::Responder([promise](bool success, nlohmann::json value) {
        promise->set_value({success, std::move(value)});
      })};
  if (!plugin.handle(request))
    return std::nullopt;
  if (future.wait_for(grace) != std::future_status::ready)
    return PluginAnswer{false, "no answer"};
  return future.get();
}

}  // namespace launcher_test
