// A strict JSON scanner over text held in memory, for readers that want a document's values
// without the cost of a general parser: tokens are read in place, a string without escapes is
// handed out as a view into the text, and nothing is allocated per value.
//
// It accepts exactly the JSON that nlohmann's strict parser accepts (white space " \t\n\r",
// strings of well-formed UTF-8 without control characters, escapes with paired surrogates,
// numbers that are finite as a double) but says only *that* a text is wrong, never what or
// where: a reader that must report a fault parses the text again with nlohmann (whose wording
// and positions are the system's). Where a verdict would need more work than it is worth (a
// number within a factor of ten of the largest double) the scanner refuses, which costs such a
// reader only that second parse.
//
// A refusal is final: every later call refuses too. One scanner belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher_lib::json_text {

class StrictScanner {
 public:
  // `text` must outlive the scanner and every view it hands out.
  explicit StrictScanner(std::string_view text)
      : at_(text.data()), end_(text.data() + text.size()) {}
  StrictScanner(const StrictScanner&) = delete;
  StrictScanner& operator=(const StrictScanner&) = delete;

  // Consumes the one-byte token `c` ('{', '}', '[', ']', ':', ',') when it comes next after
  // white space. False (without a refusal) when something else comes.
  bool take(char c);

  // A string token, decoded: a view into the text, or, when the string holds escapes, into a
  // buffer of the scanner that the next string overwrites. Nothing, and a refusal, when no
  // well-formed string comes next.
  std::optional<std::string_view> string();

  // A number token that nlohmann reads as an integer from 0 to 18446744073709551615 ("-0" is
  // 0). Nothing, and a refusal, for any other value: a negative, a fraction or an exponent, a
  // larger integer, or no number at all.
  std::optional<std::uint64_t> unsigned_integer();

  // Passes over one whole value of any kind, which may open at most `depth` arrays and objects
  // inside each other. False, and a refusal, when it is malformed or nests deeper.
  bool skip_value(int depth);

  // True when only white space is left and nothing was refused.
  bool at_end();

  bool refused() const { return refused_; }

 private:
  bool refuse();
  std::nullopt_t none();  // refuses
  void skip_white_space();
  bool literal(std::string_view word);
  bool number();
  bool escape();
  bool utf8_sequence();

  const char* at_;
  const char* end_;
  bool refused_ = false;
  std::string buffer_;  // a string with escapes, decoded
};

}  // namespace launcher_lib::json_text
