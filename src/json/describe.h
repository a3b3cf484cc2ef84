// How a reader names the JSON value it found where it expected something else: the {found}
// part of "invalid type: {found}, expected {what}" and "invalid value: {found}, expected
// {what}". Shared by the record reader and the command dispatcher. Pure functions; any thread.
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
// "string " and the text as a JSON string literal: in double quotes, with `"`, `\` and the
// control characters escaped by backslash; bytes that are not UTF-8 become U+FFFD.
std::string describe_string(std::string_view value);

// Any value: one of the forms above, "sequence" for an array, "map" for an object.
std::string describe_value(const nlohmann::json& value);

}  // namespace launcher_lib::json_text
