// Argument readers for the shell's command groups and plugins; failures use the same text as
// the dispatcher: "invalid args `{arg}` for command `{command}`: {reason}". Any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace launcher_shell::args {

std::string invalid(std::string_view arg, std::string_view command, std::string_view reason);

// A required string member.
std::expected<std::string, std::string> string(const nlohmann::json& args, std::string_view arg,
                                               std::string_view command);
// An optional string member: none when absent or null.
std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& args,
                                                                       std::string_view arg,
                                                                       std::string_view command);
// A required array of strings.
std::expected<std::vector<std::string>, std::string> strings(const nlohmann::json& args,
                                                             std::string_view arg,
                                                             std::string_view command);
// A required number.
std::expected<double, std::string> number(const nlohmann::json& args, std::string_view arg,
                                          std::string_view command);

}  // namespace launcher_shell::args
