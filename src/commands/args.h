// Taking a command's arguments from its request. The failure texts are the ones the page
// receives: "invalid args `{argument}` for command `{command}`: {reason}". Any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "request.h"

namespace launcher_lib::commands::args {

// The argument `name` of `request` (whose name is the command's) as a string. Fails when the
// request carries raw bytes, when the arguments are not an object or lack `name`, or when the
// member is not a JSON string (the value found is named as `json_text::describe_value` names
// it). Other members are ignored.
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
