// Taking a command's arguments: the one reader behind the dispatcher's commands and the
// shell's command groups and plugins. The failure texts are the ones the page receives:
// "invalid args `{argument}` for command `{command}`: {reason}", where a missing argument
// reads "command {command} missing required key {argument}" and a value of the wrong kind
// "invalid type: {found}, expected {what}" ({found} as `json_text::describe_value` names it).
// Pure functions over the arguments given; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "request.h"

namespace launcher_lib::commands::args {

// "invalid args `{name}` for command `{command}`: {reason}"
std::string invalid(std::string_view name, std::string_view command, std::string_view reason);

// The member `name` of `args`. Fails as missing when `args` is not an object or has no such
// member. The pointer is into `args`.
std::expected<const nlohmann::json*, std::string> member(const nlohmann::json& args,
                                                         std::string_view name,
                                                         std::string_view command);

// The argument `name` of `args` as a string; `member`'s failure, or a type failure when the
// member is not a JSON string.
std::expected<std::string, std::string> string(const nlohmann::json& args, std::string_view name,
                                               std::string_view command);
// The same, but none when the member is absent or null.
std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& args,
                                                                       std::string_view name,
                                                                       std::string_view command);
// An array of strings; a type failure names the array ("expected a sequence") or its first
// element that is not a string ("expected a string").
std::expected<std::vector<std::string>, std::string> strings(const nlohmann::json& args,
                                                             std::string_view name,
                                                             std::string_view command);
// Any JSON number ("expected a number").
std::expected<double, std::string> number(const nlohmann::json& args, std::string_view name,
                                          std::string_view command);
// A whole number that is not negative, such as an id the shell handed out; a type failure
// names `what` ("expected a resource id").
std::expected<std::uint64_t, std::string> unsigned_integer(const nlohmann::json& args,
                                                           std::string_view name,
                                                           std::string_view command,
                                                           std::string_view what);
// A whole number within `int` ("expected a 32-bit integer"); none when absent or null.
std::expected<std::optional<int>, std::string> optional_int(const nlohmann::json& args,
                                                            std::string_view name,
                                                            std::string_view command);
// A JSON boolean ("expected a boolean"); none when absent or null.
std::expected<std::optional<bool>, std::string> optional_bool(const nlohmann::json& args,
                                                              std::string_view name,
                                                              std::string_view command);
// The member when it is present, not null and of one of the JSON types `accepted` gives;
// none when absent or null; else a type failure naming `what`. The pointer is into `args`.
std::expected<const nlohmann::json*, std::string> optional_of(
    const nlohmann::json& args, std::string_view name, std::string_view command,
    std::initializer_list<nlohmann::json::value_t> accepted, std::string_view what);

// "invalid type: {found}, expected {what}": the reason of a type failure, for a check the
// readers above do not make (a member of an argument, a value of several forms).
std::string type_reason(const nlohmann::json& found, std::string_view what);

// The argument `name` of `request` (whose name is the command's) as a string, as `string`
// reads it. A request carrying raw bytes fails with "command {command} expected a value for
// key {name} but the IPC call used a bytes payload". Other members are ignored.
std::expected<std::string, std::string> take_string(const CommandRequest& request,
                                                    std::string_view name);

// The argument `name` of `request` as any JSON value (null included); the same failures as
// `take_string` except the type check. The member is moved out of the request, never copied:
// copying a JSON value recurses through its nesting, and an argument nested deeply enough
// would overflow the stack. Take each argument once.
std::expected<nlohmann::json, std::string> take_value(CommandRequest& request,
                                                      std::string_view name);

// Calls `then` with the string argument `name` and returns its result, or returns the
// argument failure without calling it. `then` returns a std::expected<…, std::string>.
template <class F>
auto with_string(const CommandRequest& request, std::string_view name, F&& then)
    -> decltype(then(std::string())) {
  auto value = take_string(request, name);
  if (!value)
    return std::unexpected(std::move(value.error()));
  return then(std::move(*value));
}

// The same with any JSON value (`take_value`).
template <class F>
auto with_value(CommandRequest& request, std::string_view name, F&& then)
    -> decltype(then(nlohmann::json())) {
  auto value = take_value(request, name);
  if (!value)
    return std::unexpected(std::move(value.error()));
  return then(std::move(*value));
}

}  // namespace launcher_lib::commands::args
