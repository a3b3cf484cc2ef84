#include "commands/args.h"

#include <fmt/format.h>

#include "json/describe.h"

namespace launcher_lib::commands::args {

namespace {

std::string invalid(std::string_view name, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", name, command, reason);
}

// The member `name`, or the full failure text.
std::expected<const nlohmann::json*, std::string> find_member(const CommandRequest& request,
                                                              std::string_view name) {
  const auto* json = std::get_if<nlohmann::json>(&request.args);
  if (json == nullptr) {
    return std::unexpected(invalid(
        name, request.name,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    request.name, name)));
  }
  if (json->is_object()) {
    if (auto found = json->find(name); found != json->end())
      return &*found;
  }
  return std::unexpected(invalid(
      name, request.name, fmt::format("command {} missing required key {}", request.name, name)));
}

}  // namespace

std::expected<std::string, std::string> take_string(const CommandRequest& request,
                                                    std::string_view name) {
  auto member = find_member(request, name);
  if (!member)
    return std::unexpected(std::move(member.error()));
  if (!(*member)->is_string()) {
    return std::unexpected(invalid(
        name, request.name,
        fmt::format("invalid type: {}, expected a string", json_text::describe_value(**member))));
  }
  return (*member)->get<std::string>();
}

std::expected<nlohmann::json, std::string> take_value(CommandRequest& request,
                                                      std::string_view name) {
  auto member = find_member(request, name);
  if (!member)
    return std::unexpected(std::move(member.error()));
  // Found, so the arguments are an object holding `name`.
  return std::move(*std::get<nlohmann::json>(request.args).find(name));
}

}  // namespace launcher_lib::commands::args
