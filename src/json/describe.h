// How a reader names the JSON value it found where it expected something else: the {found}
// part of "invalid type: {found}, expected {what}" and "invalid value: {found}, expected
// {what}", and the string literals these and the event payloads write. Shared by the record
// reader, the command dispatcher and the engine's events. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace launcher_lib::json_text {

inline constexpr std::string_view kNullFound = "null";
inline constexpr std::string_view kSequenceFound = "sequence";  // an array
inline constexpr std::string_view kMapFound = "map";            // an object
inline constexpr std::string_view kBytesFound = "byte array";   // nlohmann's binary values

// "boolean `true`"
std::string describe_bool(bool value);
// "integer `-5`", "integer `18446744073709551615`"
std::string describe_integer(std::int64_t value);
std::string describe_integer(std::uint64_t value);
// "floating point `7.0`", the number as `format_f64` writes it; a value that is not finite
// (only possible in a value built by code) reads "NaN", "inf" or "-inf".
std::string describe_float(double value);
// `text` as a JSON string literal: in double quotes, with `"`, `\` and the control characters
// escaped by backslash, other text as UTF-8 unchanged; bytes that are not UTF-8 become U+FFFD,
// so the result is always valid JSON.
std::string string_literal(std::string_view text);
// "string " and the text as `string_literal` writes it.
std::string describe_string(std::string_view value);

// Any value: one of the forms above, "sequence" for an array, "map" for an object.
std::string describe_value(const nlohmann::json& value);

}  // namespace launcher_lib::json_text
