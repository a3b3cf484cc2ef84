#include "commands/args.h"

#include <fmt/format.h>

#include "json/describe.h"

namespace launcher_lib::commands::args {

namespace {

std::string wrong_type(std::string_view name, std::string_view command, const nlohmann::json& found,
                       std::string_view expected) {
  return invalid(
      name, command,
      fmt::format("invalid type: {}, expected {}", json_text::describe_value(found), expected));
}

// The arguments of `request`, or the failure of a request that carries raw bytes.
std::expected<const nlohmann::json*, std::string> json_args(const CommandRequest& request,
                                                            std::string_view name) {
  if (const auto* json = std::get_if<nlohmann::json>(&request.args))
    return json;
  return std::unexpected(invalid(
      name, request.name,
      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                  request.name, name)));
}

}  // namespace

std::string invalid(std::string_view name, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", name, command, reason);
}

std::expected<const nlohmann::json*, std::string> member(const nlohmann::json& args,
                                                         std::string_view name,
                                                         std::string_view command) {
  if (args.is_object()) {
    if (auto found = args.find(name); found != args.end())
      return &*found;
  }
  return std::unexpected(
      invalid(name, command, fmt::format("command {} missing required key {}", command, name)));
}

std::expected<std::string, std::string> string(const nlohmann::json& args, std::string_view name,
                                               std::string_view command) {
  auto found = member(args, name, command);
  if (!found)
    return std::unexpected(std::move(found.error()));
  if (!(*found)->is_string())
    return std::unexpected(wrong_type(name, command, **found, "a string"));
  return (*found)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& args,
                                                                       std::string_view name,
                                                                       std::string_view command) {
  auto found = member(args, name, command);
  if (!found || (*found)->is_null())
    return std::optional<std::string>();
  if (!(*found)->is_string())
    return std::unexpected(wrong_type(name, command, **found, "a string"));
  return (*found)->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> strings(const nlohmann::json& args,
                                                             std::string_view name,
                                                             std::string_view command) {
  auto found = member(args, name, command);
  if (!found)
    return std::unexpected(std::move(found.error()));
  if (!(*found)->is_array())
    return std::unexpected(wrong_type(name, command, **found, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : **found) {
    if (!item.is_string())
      return std::unexpected(wrong_type(name, command, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<double, std::string> number(const nlohmann::json& args, std::string_view name,
                                          std::string_view command) {
  auto found = member(args, name, command);
  if (!found)
    return std::unexpected(std::move(found.error()));
  if (!(*found)->is_number())
    return std::unexpected(wrong_type(name, command, **found, "a number"));
  return (*found)->get<double>();
}

std::expected<std::string, std::string> take_string(const CommandRequest& request,
                                                    std::string_view name) {
  auto json = json_args(request, name);
  if (!json)
    return std::unexpected(std::move(json.error()));
  return string(**json, name, request.name);
}

std::expected<nlohmann::json, std::string> take_value(CommandRequest& request,
                                                      std::string_view name) {
  auto json = json_args(request, name);
  if (!json)
    return std::unexpected(std::move(json.error()));
  if (auto found = member(**json, name, request.name); !found)
    return std::unexpected(std::move(found.error()));
  // Found, so the arguments are an object holding `name`.
  return std::move(*std::get<nlohmann::json>(request.args).find(name));
}

}  // namespace launcher_lib::commands::args
