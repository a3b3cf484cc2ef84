// UTF-8: reading bytes as UTF-8 text (without failing, or checking that they are), decoding
// valid text and encoding code points. The one place these rules are written. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace launcher_lib::os {

// `bytes` read as UTF-8: valid sequences are kept as they are; each maximal ill-formed
// subsequence (a stray continuation byte, a truncated sequence, an overlong form, a surrogate,
// a code point above U+10FFFF) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether `bytes` is valid UTF-8 as a whole, by the same rules: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes);

// The length (1 to 4) of the well-formed sequence that starts at `bytes[i]` (`i` within
// `bytes`), by the rules above; 0 when an ill-formed one starts there, and then `bad` is the
// length of its maximal ill-formed prefix (what one U+FFFD stands for). Inline, because the
// JSON scanner checks every non-ASCII byte of its strings with it.
inline std::size_t utf8_sequence(std::string_view bytes, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(i);
  bad = 1;
  if (lead < 0x80)
    return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;  // no overlong forms
    if (lead == 0xED)
      high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + 1 >= bytes.size() || byte(i + 1) < low || byte(i + 1) > high)
    return 0;
  bad = 2;
  for (std::size_t k = 2; k < length; ++k) {
    if (i + k >= bytes.size() || byte(i + k) < 0x80 || byte(i + k) > 0xBF)
      return 0;
    bad = k + 1;
  }
  return length;
}

// The code point at the front of `text`, which is valid UTF-8 and not empty; `length` gets its
// byte length.
char32_t decode_utf8_front(std::string_view text, std::size_t& length);

// The code point at the end of `text`, which is valid UTF-8 and not empty; `length` gets its
// byte length.
char32_t decode_utf8_back(std::string_view text, std::size_t& length);

// Appends the UTF-8 form of `code_point`, a Unicode scalar value (not a surrogate, at most
// U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace launcher_lib::os
