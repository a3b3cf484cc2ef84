#include "commands/args.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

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

// Shortest text that reads back as the same double, in plain decimal notation, with ".0"
// added to whole values. (A stand-in until the shared number formatter exists.)
std::string format_float(double value) {
  char buffer[400];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc())
    return fmt::format("{}", value);
  std::string text(buffer, end);
  if (text.find_first_of(".eEni") == std::string::npos)
    text += ".0";
  return text;
}

}  // namespace

std::string describe_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return "null";
    case Type::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Type::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Type::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Type::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Type::string:
      return fmt::format("string `{}`", value.get_ref<const std::string&>());
    case Type::array:
    case Type::binary:
      return "sequence";
    case Type::object:
      return "map";
  }
  return "null";
}

std::expected<std::string, std::string> take_string(const CommandRequest& request,
                                                    std::string_view name) {
  auto member = find_member(request, name);
  if (!member)
    return std::unexpected(std::move(member.error()));
  if (!(*member)->is_string()) {
    return std::unexpected(
        invalid(name, request.name,
                fmt::format("invalid type: {}, expected a string", describe_value(**member))));
  }
  return (*member)->get<std::string>();
}

std::expected<nlohmann::json, std::string> take_value(const CommandRequest& request,
                                                      std::string_view name) {
  auto member = find_member(request, name);
  if (!member)
    return std::unexpected(std::move(member.error()));
  return **member;
}

}  // namespace launcher_lib::commands::args
