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

// Shortest digits that read back as the same double, written out in plain decimal notation
// (no exponent; zeros fill up to the decimal point) with ".0" added to whole values.
// (A stand-in until the shared number formatter exists.)
std::string format_float(double value) {
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc())
    return fmt::format("{}", value);
  std::string_view text(buffer, end);  // [-]d[.ddd]e(+|-)XX
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.')
      digits += c;
  }
  int exponent = 0;
  auto exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+')
    exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= 0)
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  else if (point >= count)
    out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  else
    out += digits.substr(0, point) + "." + digits.substr(point);
  return out;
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
