#include "json/number.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace launcher_lib::json_text {

// Takes the shortest round-trip digits from std::to_chars in scientific form, splits them into
// sign, digit string without the point and decimal exponent, then lays them out again: plain
// decimal for exponents -5 to 15, else one digit, the rest after a point, and the exponent.
std::string format_f64(double value) {
  if (!std::isfinite(value))
    return "null";

  // Scientific form without a precision gives the shortest round-trip digits:
  // "[-]d[.ddd]e(+|-)XX".
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::scientific);
  const std::string_view text(buffer.data(), ec == std::errc() ? end : buffer.data());

  std::string out;
  std::size_t at = 0;
  if (!text.empty() && text[0] == '-') {
    out.push_back('-');
    at = 1;
  }
  // Example: 1536.25 reads "1.53625e+03", giving digits "153625" and exponent 3.
  const std::size_t e_at = text.find('e', at);
  std::string digits;
  for (char c : text.substr(at, e_at - at)) {
    if (c != '.')
      digits.push_back(c);
  }
  int exponent = 0;
  // The "+" is skipped because std::from_chars takes no leading plus.
  std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+' ? 1 : 0),
                  text.data() + text.size(), exponent);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      // Digits before the point. 2048 has digits "2048" and whole 4, so it gets no zeros, then
      // ".0": "2048.0"; 1536.25 has 6 digits, more than 4, giving "1536" "." "25".
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, whole);
        out.push_back('.');
        out += digits.substr(whole);
      }
    } else {
      // 0.00001 reads "1e-05": exponent -5 gives "0.", four zeros, then "1".
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }

  // 2.5e-7 has digits "25" and exponent -7, giving "2.5e-7"; std::abs drops the leading zero that
  // to_chars writes in "e-07".
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exponent));
  return out;
}

}  // namespace launcher_lib::json_text
