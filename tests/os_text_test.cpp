// The text helpers every module shares: how text is split into lines, and UTF-8 encoding and
// decoding at the edges of each sequence length.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "os/lines.h"
#include "os/utf8.h"

namespace {

namespace os = launcher_lib::os;

// Every line as it stands, "\r" and blanks kept; a final "\n" adds no empty line, an empty
// line inside is one.
TEST(NextLine, SplitsAtLineFeedsOnly) {
  const struct {
    std::string_view text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"one\n\n two \n", {"one", "", " two "}},
      {"one\r\ntwo\r\n\r", {"one\r", "two\r", "\r"}},
      {"a\rb\n", {"a\rb"}},
  };
  for (const auto& c : cases) {
    std::string_view rest = c.text;
    std::vector<std::string_view> lines;
    while (!rest.empty())
      lines.push_back(os::next_line(rest));
    EXPECT_EQ(lines, c.lines) << testing::PrintToString(std::string(c.text));
  }
}

// Each code point at the edges of each sequence length: encoded to the standard bytes, which
// are valid and decode back to it from the front and from the back, beside other text.
TEST(Utf8, EncodesAndDecodesEachSequenceLength) {
  const struct {
    char32_t code_point;
    std::string_view bytes;
  } cases[] = {
      {0x00, std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<std::uint32_t>(c.code_point));
    std::string encoded = "a";
    os::append_utf8(encoded, c.code_point);
    std::string expected = "a";
    expected += c.bytes;
    EXPECT_EQ(encoded, expected);
    EXPECT_TRUE(os::is_utf8(encoded));
    std::size_t length = 0;
    EXPECT_EQ(os::decode_utf8_back(encoded, length), c.code_point);
    EXPECT_EQ(length, c.bytes.size());
    const std::string ahead = std::string(c.bytes) + "\xC3\xA9";
    EXPECT_EQ(os::decode_utf8_front(ahead, length), c.code_point);
    EXPECT_EQ(length, c.bytes.size());
  }
}

}  // namespace
