/*
 * Each reader looks one member up in the command's JSON arguments, checks its type, and returns
 * either the value or an error built by `invalid`. `describe` names the offending value in that
 * message. A missing required member gets its own reason through `missing`.
 */
#include "shell/args.h"

#include <fmt/format.h>

namespace launcher_shell::args {
namespace {

// Scalars are shown with their JSON text. For example, 3 gives "integer `3`" and "abc" gives
// string "abc" with its quotes. An object, and any other type not listed, falls to the default and
// is called a map.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// Arguments that are not an object, such as an array or null, are treated as having no members.
// Every required reader then reports the key as missing.
const nlohmann::json* member(const nlohmann::json& args, std::string_view arg) {
  if (!args.is_object())
    return nullptr;
  auto it = args.find(std::string(arg));
  return it == args.end() ? nullptr : &*it;
}

// For arg "path" and command "launch" the text is: invalid args `path` for command `launch`:
// command launch missing required key path.
std::string missing(std::string_view arg, std::string_view command) {
  return invalid(arg, command, fmt::format("command {} missing required key {}", command, arg));
}

}  // namespace

std::string invalid(std::string_view arg, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, reason);
}

std::expected<std::string, std::string> string(const nlohmann::json& args, std::string_view arg,
                                               std::string_view command) {
  const auto* v = member(args, arg);
  if (!v)
    return std::unexpected(missing(arg, command));
  if (!v->is_string())
    return std::unexpected(
        invalid(arg, command, fmt::format("invalid type: {}, expected a string", describe(*v))));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& args,
                                                                       std::string_view arg,
                                                                       std::string_view command) {
  const auto* v = member(args, arg);
  // An explicit null counts the same as an absent member.
  if (!v || v->is_null())
    return std::optional<std::string>();
  if (!v->is_string())
    return std::unexpected(
        invalid(arg, command, fmt::format("invalid type: {}, expected a string", describe(*v))));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::vector<std::string>, std::string> strings(const nlohmann::json& args,
                                                             std::string_view arg,
                                                             std::string_view command) {
  const auto* v = member(args, arg);
  if (!v)
    return std::unexpected(missing(arg, command));
  if (!v->is_array())
    return std::unexpected(
        invalid(arg, command, fmt::format("invalid type: {}, expected a sequence", describe(*v))));
  std::vector<std::string> out;
  // The first element that is not a string fails the whole read, so no partial list is returned.
  // An empty array gives an empty vector.
  for (const auto& item : *v) {
    if (!item.is_string())
      return std::unexpected(invalid(
          arg, command, fmt::format("invalid type: {}, expected a string", describe(item))));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<double, std::string> number(const nlohmann::json& args, std::string_view arg,
                                          std::string_view command) {
  const auto* v = member(args, arg);
  if (!v)
    return std::unexpected(missing(arg, command));
  if (!v->is_number())
    return std::unexpected(
        invalid(arg, command, fmt::format("invalid type: {}, expected a number", describe(*v))));
  // Integer members are accepted too and converted to double. Integers beyond 2^53 can lose
  // precision.
  return v->get<double>();
}

}  // namespace launcher_shell::args
