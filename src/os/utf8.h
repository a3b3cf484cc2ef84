// Reading bytes as UTF-8 text: without failing, or checking that they are.
#pragma once

#include <string>
#include <string_view>

namespace launcher_lib::os {

// `bytes` read as UTF-8: valid sequences are kept as they are; each maximal ill-formed
// subsequence (a stray continuation byte, a truncated sequence, an overlong form, a surrogate,
// a code point above U+10FFFF) becomes one U+FFFD. Any thread.
std::string utf8_lossy(std::string_view bytes);

// Whether `bytes` is valid UTF-8 as a whole, by the same rules: no overlong forms, no
// surrogates, nothing above U+10FFFF. Any thread.
bool is_utf8(std::string_view bytes);

}  // namespace launcher_lib::os
