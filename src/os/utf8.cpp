/*
 * Builds the UTF-8 operations on `utf8_sequence`. Lossy repair and validation move forward one
 * sequence at a time. The decoders and the encoder assume well-formed input and check nothing.
 */
#include "os/utf8.h"

namespace launcher_lib::os {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    if (const std::size_t n = utf8_sequence(bytes, i, bad)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // `bad` spans the whole maximal ill-formed prefix, which one U+FFFD replaces. For example,
      // E2 82 followed by 'A' gives bad 2, and 'A' is read next as its own sequence.
      i += bad;
    }
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

char32_t decode_utf8_front(std::string_view text, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  // Only a valid lead byte reaches this point, so its top bits fix the length: 110xxxxx gives 2,
  // 1110xxxx gives 3, and anything else gives 4.
  length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  // `0x7F >> length` keeps the lead's payload bits; for length 3 the mask is 0x0F.
  char32_t code_point = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k)
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
  return code_point;
}

char32_t decode_utf8_back(std::string_view text, std::size_t& length) {
  std::size_t start = text.size() - 1;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last sequence; for "a€"
  // (four bytes) it stops at index 1.
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  return decode_utf8_front(text.substr(start), length);
}

// Each range picks the shortest form that holds the value, so no overlong form is written.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace launcher_lib::os
