/*
 * Each `describe_*` names a value's kind and writes its text in backticks, and `describe_value`
 * chooses among them by nlohmann's type tag, with fixed words for arrays, objects and binary
 * values and "null" for the rest.
 */
#include "json/describe.h"

#include <cmath>

#include <fmt/format.h>

#include "json/number.h"

namespace launcher_lib::json_text {

std::string describe_bool(bool value) {
  return fmt::format("boolean `{}`", value);
}

std::string describe_integer(std::int64_t value) {
  return fmt::format("integer `{}`", value);
}

std::string describe_integer(std::uint64_t value) {
  return fmt::format("integer `{}`", value);
}

std::string describe_float(double value) {
  // Handled first because `format_f64` writes "null" for these, which would read "floating point
  // `null`".
  if (std::isnan(value))
    return "floating point `NaN`";
  if (std::isinf(value))
    return value < 0 ? "floating point `-inf`" : "floating point `inf`";
  return fmt::format("floating point `{}`", format_f64(value));
}

std::string string_literal(std::string_view text) {
  // Compact output; ensure_ascii off keeps non-ASCII text as UTF-8, and the replace handler turns
  // invalid bytes into U+FFFD instead of throwing.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string describe_string(std::string_view value) {
  return "string " + string_literal(value);
}

std::string describe_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::boolean:
      return describe_bool(value.get<bool>());
    case Type::number_integer:
      return describe_integer(value.get<std::int64_t>());
    // Unsigned values get their own overload, so 18446744073709551615 is written in full.
    case Type::number_unsigned:
      return describe_integer(value.get<std::uint64_t>());
    case Type::number_float:
      return describe_float(value.get<double>());
    case Type::string:
      return describe_string(value.get_ref<const std::string&>());
    case Type::array:
      return std::string(kSequenceFound);
    case Type::object:
      return std::string(kMapFound);
    case Type::binary:
      return std::string(kBytesFound);
    // Null, discarded and any type outside the enum all end in the "null" below.
    case Type::null:
    case Type::discarded:
      break;
  }
  return std::string(kNullFound);
}

}  // namespace launcher_lib::json_text
