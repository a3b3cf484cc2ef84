#include "shell/plugin_host.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "shell/permissions.h"

namespace launcher_shell {

namespace permissions_ns = launcher_shell::permissions;

std::optional<std::uint64_t> channel_id(const nlohmann::json& arg) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!arg.is_string())
    return std::nullopt;
  std::string_view text = arg.get_ref<const std::string&>();
  if (!text.starts_with(kPrefix))
    return std::nullopt;
  text.remove_prefix(kPrefix.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Digits only (from_chars takes no sign or space here), all of them, no overflow.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
    return std::nullopt;
  return id;
}

std::string not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

void PluginHost::add(PluginPtr plugin) {
  if (!plugin || find(plugin->name()))
    return;
  plugins_.push_back(std::move(plugin));
}

Plugin* PluginHost::find(std::string_view group) const {
  auto it = std::find_if(plugins_.begin(), plugins_.end(),
                         [&](const PluginPtr& p) { return p->name() == group; });
  return it == plugins_.end() ? nullptr : it->get();
}

void PluginHost::route(PageRequest request) {
  switch (permissions_ns::route_command(request.name)) {
    case permissions_ns::Route::Dispatcher: {
      // The handler drops a request it does not take; answer through a responder of our own
      // that the handler's copy forwards to.
      auto shared = std::make_shared<launcher_lib::Responder>(std::move(request.responder));
      launcher_lib::CommandRequest command{
          .name = request.name,
          .args = std::move(request.args),
          .app = request.app,
          .responder = launcher_lib::Responder([shared](bool ok, nlohmann::json value) {
            if (ok)
              shared->resolve(std::move(value));
            else
              shared->reject(std::move(value));
          }),
      };
      bool taken = false;
      try {
        taken = handler_ && handler_(std::move(command));
      } catch (const std::exception& e) {
        shared->reject(fmt::format("Command {} failed: {}", request.name, e.what()));
        return;
      }
      if (!taken)
        shared->reject(not_found(request.name));
      return;
    }
    case permissions_ns::Route::ChannelData:
      // Channel messages are pushed to the page as they are sent; nothing is queued here.
      request.responder.resolve(nullptr);
      return;
    case permissions_ns::Route::Plugin:
      break;
  }
  if (auto allowed = permissions_ns::check_plugin_command(request.name, request.window_label,
                                                          request.local_origin);
      !allowed) {
    request.responder.reject(allowed.error());
    return;
  }
  auto parts = permissions_ns::split_plugin_command(request.name);
  Plugin* plugin = parts ? find(parts->group) : nullptr;
  if (!plugin) {
    request.responder.reject(not_found(request.name));
    return;
  }
  PluginCall call{
      .command = std::string(parts->command),
      .args = std::holds_alternative<nlohmann::json>(request.args)
                  ? std::get<nlohmann::json>(std::move(request.args))
                  : nlohmann::json(nullptr),
      .window_label = request.window_label,
      .app = request.app,
      .responder = std::move(request.responder),
  };
  // The edge between the page and a plugin: nothing a request carries may end the process.
  try {
    if (!plugin->handle(call))
      call.responder.reject(not_found(request.name));
  } catch (const std::exception& e) {
    call.responder.reject(fmt::format("Command {} failed: {}", request.name, e.what()));
  }
}

}  // namespace launcher_shell
