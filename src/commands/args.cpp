/*
 * Reads named arguments from a command request's JSON object and turns each missing member or
 * wrong type into the failure text built by `invalid`. `member` is the lookup every reader starts
 * from. The required readers pass its failure on, while the optional readers turn it into none.
 * The `take_` functions first refuse a bytes payload through `json_args`, then read from the
 * object with the same readers.
 */
#include "commands/args.h"

#include <climits>

#include <fmt/format.h>

#include "json/describe.h"

namespace launcher_lib::commands::args {

namespace {

// The arguments of `request`, or the failure of a request that carries raw bytes.
std::expected<const nlohmann::json*, std::string> json_args(const CommandRequest& request,
                                                            std::string_view name) {
  // `request.args` holds either JSON or raw bytes, and only the JSON alternative can carry named
  // members.
  if (const auto* json = std::get_if<nlohmann::json>(&request.args))
    return json;
  // The bytes failure still uses the `invalid` prefix, so the page sees the same shape as any
  // other argument failure.
  return std::unexpected(invalid(
      name, request.name,
      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                  request.name, name)));
}

}  // namespace

// For example, invalid("path", "open", "x") gives "invalid args `path` for command `open`: x".
std::string invalid(std::string_view name, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", name, command, reason);
}

std::string type_reason(const nlohmann::json& found, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", json_text::describe_value(found), what);
}

std::string wrong_type(std::string_view name, std::string_view command, const nlohmann::json& found,
                       std::string_view what) {
  return invalid(name, command, type_reason(found, what));
}

std::expected<const nlohmann::json*, std::string> member(const nlohmann::json& args,
                                                         std::string_view name,
                                                         std::string_view command) {
  // An array, null, number or string as the whole arguments is treated as having no members, so it
  // reports "missing required key" rather than a type failure.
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
  // Any failure of `member` (not an object, or no such key) and an explicit JSON null both give
  // none, so this reader never reports a missing argument.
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
  // Stops at the first element that is not a string, dropping the strings collected so far.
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
  // `get<double>` also converts integer kinds, so integers beyond 2^53 can lose precision.
  return (*found)->get<double>();
}

std::expected<std::uint64_t, std::string> unsigned_integer(const nlohmann::json& args,
                                                           std::string_view name,
                                                           std::string_view command,
                                                           std::string_view what) {
  auto found = member(args, name, command);
  if (!found)
    return std::unexpected(std::move(found.error()));
  // Parsed JSON keeps a whole number unsigned when it is not negative; a built one may be signed.
  const nlohmann::json& value = **found;
  // With 5 parsed from text, the value is unsigned and accepted. With 5 built from an int, it is
  // signed but at least 0, so it is also accepted. Both -1 and 2.0 are refused, since a float is
  // neither an unsigned nor an integer kind.
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value >= 0))
    return std::unexpected(wrong_type(name, command, value, what));
  return value.get<std::uint64_t>();
}

std::expected<std::optional<int>, std::string> optional_int(const nlohmann::json& args,
                                                            std::string_view name,
                                                            std::string_view command) {
  auto found = member(args, name, command);
  if (!found || (*found)->is_null())
    return std::optional<int>();
  const nlohmann::json& value = **found;
  // Unsigned values are only checked against INT_MAX. Signed values are read as int64 and checked
  // against both bounds. Floats, strings and booleans fail `is_number_integer` and so never fit.
  // For example, 2147483648 parsed as unsigned is refused, while -5 fits.
  const bool fits = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX)
                        : value.is_number_integer() && value.get<std::int64_t>() >= INT_MIN &&
                              value.get<std::int64_t>() <= INT_MAX;
  if (!fits)
    return std::unexpected(wrong_type(name, command, value, "a 32-bit integer"));
  return value.get<int>();
}

std::expected<std::optional<bool>, std::string> optional_bool(const nlohmann::json& args,
                                                              std::string_view name,
                                                              std::string_view command) {
  // Only the boolean type is accepted, and a null pointer from `optional_of` stands for absent or
  // null.
  auto found = optional_of(args, name, command, {nlohmann::json::value_t::boolean}, "a boolean");
  if (!found)
    return std::unexpected(std::move(found.error()));
  if (!*found)
    return std::optional<bool>();
  return (*found)->get<bool>();
}

std::expected<const nlohmann::json*, std::string> optional_of(
    const nlohmann::json& args, std::string_view name, std::string_view command,
    std::initializer_list<nlohmann::json::value_t> accepted, std::string_view what) {
  auto found = member(args, name, command);
  if (!found || (*found)->is_null())
    return nullptr;
  // The comparison is on the exact stored type, so number_integer, number_unsigned and
  // number_float are distinct. A caller that wants any number must list all three.
  for (auto type : accepted)
    if ((*found)->type() == type)
      return *found;
  return std::unexpected(wrong_type(name, command, **found, what));
}

std::expected<std::string, std::string> take_string(const CommandRequest& request,
                                                    std::string_view name) {
  auto json = json_args(request, name);
  if (!json)
    return std::unexpected(std::move(json.error()));
  // The request's own name is the command named in every failure text.
  return string(**json, name, request.name);
}

std::expected<nlohmann::json, std::string> take_value(CommandRequest& request,
                                                      std::string_view name) {
  auto json = json_args(request, name);
  if (!json)
    return std::unexpected(std::move(json.error()));
  // This check only produces the missing-key failure text. `member` gives a const pointer, so the
  // member is looked up again in the mutable arguments in order to move it out.
  if (auto found = member(**json, name, request.name); !found)
    return std::unexpected(std::move(found.error()));
  // Found, so the arguments are an object holding `name`.
  return std::move(*std::get<nlohmann::json>(request.args).find(name));
}

}  // namespace launcher_lib::commands::args
