/*
 * Checks and reads JSON text in place with one cursor, `at_`, that only moves forward toward
 * `end_`. The public readers skip white space and hand the work to private helpers for literals,
 * numbers, escapes and UTF-8. A helper that finds a fault calls refuse, which ends all further
 * reading, so a caller can stop at the first false or nullopt. Strings that held escapes are
 * decoded into the one `buffer_`, which the next such string overwrites.
 */
#include "json/strict_scanner.h"

#include <cstring>

#include "os/ascii.h"
#include "os/utf8.h"

namespace launcher_lib::json_text {
namespace {

// Every double below 10^308 is finite and every number of 10^309 or more is not; a number in
// between is refused rather than rounded here.
constexpr long kLargestSafeExponent = 307;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Moving `at_` to `end_` makes every later take fail and every later token refuse at its end
// check, while `refused_` keeps at_end false.
bool StrictScanner::refuse() {
  refused_ = true;
  at_ = end_;
  return false;
}

std::nullopt_t StrictScanner::none() {
  refuse();
  return std::nullopt;
}

void StrictScanner::skip_white_space() {
  while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t'))
    ++at_;
}

bool StrictScanner::take(char c) {
  skip_white_space();
  if (at_ < end_ && *at_ == c) {
    ++at_;
    return true;
  }
  return false;
}

bool StrictScanner::at_end() {
  skip_white_space();
  return !refused_ && at_ == end_;
}

bool StrictScanner::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - at_) < word.size() ||
      std::memcmp(at_, word.data(), word.size()) != 0)
    return refuse();
  at_ += word.size();
  return true;
}

// One multi-byte UTF-8 sequence at `at_`, well formed by the rules of os/utf8.h, which are the
// ones nlohmann's lexer applies; the bytes stay in the text.
bool StrictScanner::utf8_sequence() {
  std::size_t bad = 0;
  const std::size_t length =
      os::utf8_sequence(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), 0, bad);
  // A length of 0 is the helper's verdict that no well-formed sequence starts here.
  if (length == 0)
    return refuse();
  at_ += length;
  return true;
}

// The escape at `at_` (its backslash), decoded into `buffer_`.
bool StrictScanner::escape() {
  if (end_ - at_ < 2)
    return refuse();
  const char c = at_[1];
  at_ += 2;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      buffer_.push_back(c);
      return true;
    case 'b':
      buffer_.push_back('\b');
      return true;
    case 'f':
      buffer_.push_back('\f');
      return true;
    case 'n':
      buffer_.push_back('\n');
      return true;
    case 'r':
      buffer_.push_back('\r');
      return true;
    case 't':
      buffer_.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return refuse();
  }
  const auto four_hex = [this](std::uint32_t& out) {
    if (end_ - at_ < 4)
      return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = os::hex_value(at_[i]);
      if (digit < 0)
        return false;
      out = out << 4 | static_cast<std::uint32_t>(digit);
    }
    at_ += 4;
    return true;
  };
  std::uint32_t unit = 0;
  // A low surrogate with no high one before it is refused.
  if (!four_hex(unit) || (unit >= 0xDC00 && unit <= 0xDFFF))
    return refuse();
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    std::uint32_t low = 0;
    if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u')
      return refuse();
    at_ += 2;
    if (!four_hex(low) || low < 0xDC00 || low > 0xDFFF)
      return refuse();
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  os::append_utf8(buffer_, unit);
  return true;
}

std::optional<std::string_view> StrictScanner::string() {
  if (!take('"'))
    return none();
  const char* start = at_;
  bool escaped = false;
  while (at_ < end_) {
    const auto c = static_cast<unsigned char>(*at_);
    if (c == '"') {
      const std::string_view plain(start, static_cast<std::size_t>(at_ - start));
      ++at_;
      if (!escaped)
        return plain;
      return std::string_view(buffer_);
    }
    if (c < 0x20)
      return none();
    if (c == '\\') {
      // Up to the first escape the string stays in the text; at that escape the bytes read so far
      // are copied into buffer_, and every later byte goes there too.
      if (!escaped) {
        buffer_.assign(start, at_);
        escaped = true;
      }
      if (!escape())
        return std::nullopt;
      continue;
    }
    const char* from = at_;
    if (c < 0x80)
      ++at_;
    else if (!utf8_sequence())
      return std::nullopt;
    if (escaped)
      buffer_.append(from, at_);
  }
  return none();
}

// Any number token: the grammar, and whether nlohmann would find it finite.
bool StrictScanner::number() {
  if (at_ < end_ && *at_ == '-')
    ++at_;
  if (at_ == end_ || !is_digit(*at_))
    return refuse();
  // The decimal exponent of the first significant digit, once one is seen.
  long integer_digits = 0;
  bool significant = false;
  long first_significant = 0;
  // A leading zero stands alone: for "012" the number ends after the 0, and the 1 is left for the
  // caller, where it fails as a stray byte.
  if (*at_ == '0') {
    ++at_;
  } else {
    significant = true;
    while (at_ < end_ && is_digit(*at_)) {
      ++integer_digits;
      ++at_;
    }
    first_significant = integer_digits - 1;
  }
  if (at_ < end_ && *at_ == '.') {
    ++at_;
    if (at_ == end_ || !is_digit(*at_))
      return refuse();
    long position = 0;
    while (at_ < end_ && is_digit(*at_)) {
      --position;
      if (!significant && *at_ != '0') {
        significant = true;
        // Fraction digits count down from -1, so in 0.001 the first significant digit sits at -3.
        first_significant = position;
      }
      ++at_;
    }
  }
  long exponent = 0;
  if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
    ++at_;
    bool negative = false;
    if (at_ < end_ && (*at_ == '+' || *at_ == '-'))
      negative = *at_++ == '-';
    if (at_ == end_ || !is_digit(*at_))
      return refuse();
    while (at_ < end_ && is_digit(*at_)) {
      // Digits past this cap are still consumed but no longer added, which keeps the long from
      // overflowing while staying far beyond any limit that matters.
      if (exponent < 100'000'000)
        exponent = exponent * 10 + (*at_ - '0');
      ++at_;
    }
    if (negative)
      exponent = -exponent;
  }
  // Example: 1.5e308 puts its first significant digit at 0 + 308 and refuses, while 0.001e310
  // reaches -3 + 310 = 307 and passes; a number made only of zeros is never refused here.
  if (significant && first_significant + exponent > kLargestSafeExponent)
    return refuse();
  return true;
}

std::optional<std::uint64_t> StrictScanner::unsigned_integer() {
  skip_white_space();
  const char* start = at_;
  if (!number())
    return std::nullopt;
  std::string_view token(start, static_cast<std::size_t>(at_ - start));
  if (token == "-0")
    return 0;
  std::uint64_t value = 0;
  // A sign, point or exponent in the token refuses, and the overflow checks refuse anything past
  // 2^64 - 1.
  for (const char c : token) {
    if (!is_digit(c) || __builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value))
      return none();
  }
  return value;
}

bool StrictScanner::skip_value(int depth) {
  skip_white_space();
  if (at_ == end_)
    return refuse();
  switch (*at_) {
    case '{':
    case '[': {
      const char close = *at_ == '{' ? '}' : ']';
      const bool object = close == '}';
      // Only containers spend depth; scalars are accepted even at depth 0.
      if (depth <= 0)
        return refuse();
      ++at_;
      if (take(close))
        return true;
      do {
        if (object && (!string() || !take(':')))
          return refuse();
        if (!skip_value(depth - 1))
          return false;
      } while (take(','));
      return take(close) || refuse();
    }
    case '"':
      return string().has_value();
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return number();
  }
}

}  // namespace launcher_lib::json_text
