// Event payload texts and the number form they use.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "downloader/event_payloads.h"
#include "json/number.h"

namespace {

using launcher_lib::downloader::DownloadComplete;
using launcher_lib::downloader::DownloadProgress;
using launcher_lib::downloader::emit_download_complete;
using launcher_lib::downloader::emit_download_progress;
using launcher_lib::downloader::emit_update_staged;
using launcher_lib::json_text::format_f64;

// Each case pairs a double with the exact text format_f64 must give. That text is the shortest
// digits that read back to the same double, always with ".0" or an exponent, and "null" for
// non-finite values. For example, 1234567890123456.7 has no exact double, and its nearest double
// prints as ...456.8.
TEST(NumberForm, ShortestRoundTripWithFractionOrExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2048.0, "2048.0"},
      {1048576.0, "1048576.0"},
      {1536.25, "1536.25"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      // Plain notation down to the exponent -5 ...
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      // ... and below it the exponent form without leading zeros.
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {-1.25e-6, "-1.25e-6"},
      {5e-324, "5e-324"},
      // Plain notation up to the exponent 15 ...
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1234567890123456.7, "1234567890123456.8"},
      // ... and from 16 on "e+".
      {1e16, "1e+16"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {-3.5e100, "-3.5e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {inf, "null"},
      {-inf, "null"},
      {std::nan(""), "null"},
  };
  // The round trip runs only for finite inputs, because "null" parses as JSON null, not as a
  // number.
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_f64(value), text) << "value " << value;
    if (std::isfinite(value)) {
      // The text is JSON and reads back to the very same number.
      const auto parsed = nlohmann::json::parse(text);
      // The ".0" or exponent makes the parser read a float; plain "2048" would come back as an
      // integer.
      EXPECT_TRUE(parsed.is_number_float()) << text;
      // The check uses exact equality with no tolerance, since the shortest form must name the
      // same double. -0.0 compares equal to 0.0, so its sign is checked only by the text match
      // above.
      EXPECT_EQ(parsed.get<double>(), value) << text;
    }
  }
}

// Fields come out as received, total, speed, with no whitespace. The largest unsigned 64-bit count
// is printed as it is. speed uses the number form above, so 1e16 becomes 1e+16 and infinity
// becomes null.
TEST(EventPayloads, ProgressIsCompactInFieldOrder) {
  const std::vector<std::pair<DownloadProgress, std::string>> cases = {
      {{}, R"({"received":0,"total":0,"speed":0.0})"},
      {{65536, 1048576, 1048576.0}, R"({"received":65536,"total":1048576,"speed":1048576.0})"},
      {{18446744073709551615u, 1, 1536.25},
       R"({"received":18446744073709551615,"total":1,"speed":1536.25})"},
      {{1, 2, 1e16}, R"({"received":1,"total":2,"speed":1e+16})"},
      {{1, 2, std::numeric_limits<double>::infinity()}, R"({"received":1,"total":2,"speed":null})"},
  };
  for (const auto& [progress, text] : cases)
    EXPECT_EQ(to_json_text(progress), text);
}

// errors is always a JSON array, empty when there are no messages. 4294967295 is the largest
// 32-bit unsigned value and must print with no sign or exponent.
TEST(EventPayloads, CompleteIsCompactInFieldOrder) {
  EXPECT_EQ(to_json_text(DownloadComplete{true, {}, 1250}),
            R"({"success":true,"errors":[],"files_downloaded":1250})");
  EXPECT_EQ(to_json_text(DownloadComplete{false, {"Download failed"}, 0}),
            R"({"success":false,"errors":["Download failed"],"files_downloaded":0})");
  EXPECT_EQ(to_json_text(DownloadComplete{false, {"a", "b"}, 4294967295u}),
            R"({"success":false,"errors":["a","b"],"files_downloaded":4294967295})");
}

// The messages cover a backslash with embedded quotes, the control characters newline, tab and
// 0x01, and multibyte UTF-8.
TEST(EventPayloads, ErrorTextsArriveIntact) {
  const std::vector<std::string> errors = {
      R"(Failed to open C:\game\"quoted".dat)",
      "line one\nline two\ttab\x01",
      "non-ASCII stays as it is: \xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
  };
  const std::string text = to_json_text(DownloadComplete{false, errors, 0});
  // A raw newline in the output would mean it was copied instead of escaped.
  EXPECT_EQ(text.find('\n'), std::string::npos) << "control characters are escaped";
  EXPECT_NE(text.find("\xC3\xA9t\xC3\xA9"), std::string::npos) << "UTF-8 is written unchanged";
  const auto parsed = nlohmann::json::parse(text);
  // Parsing back must give every message byte for byte, so the escaping can be undone.
  EXPECT_EQ(parsed["errors"].get<std::vector<std::string>>(), errors);
}

// Two bytes that form no valid UTF-8 sequence must still leave parseable JSON. The expected string
// shows each byte replaced by the same three-byte sequence while the rest of the message stays.
TEST(EventPayloads, BytesThatAreNotUtf8KeepThePayloadValid) {
  const std::string text =
      to_json_text(DownloadComplete{false, {"Failed to remove bad\xFF\xFEname.dat"}, 0});
  const auto parsed = nlohmann::json::parse(text);  // throws on invalid UTF-8
  EXPECT_EQ(parsed["errors"][0].get<std::string>(),
            "Failed to remove bad\xEF\xBF\xBD\xEF\xBF\xBDname.dat");
}

// A test double that stores each emit call as an event-name and payload pair. When fail is set it
// throws instead, to stand for a listener that is gone.
class RecordingEmitter : public launcher_lib::Emitter {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    if (fail)
      throw std::runtime_error("window gone");
    // Both views are copied into strings, so the stored pairs stay valid after emit returns.
    events.emplace_back(std::string(event), std::string(payload));
  }
  bool fail = false;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(EventPayloads, EmitsUnderTheEventNames) {
  auto emitter = std::make_shared<RecordingEmitter>();
  const launcher_lib::AppHandle app = emitter;
  emit_download_progress(app, DownloadProgress{});
  emit_download_complete(app, DownloadComplete{true, {}, 3});
  // update-staged carries no data, so its payload is the JSON text null.
  emit_update_staged(app);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"download-progress", R"({"received":0,"total":0,"speed":0.0})"},
      {"download-complete", R"({"success":true,"errors":[],"files_downloaded":3})"},
      {"update-staged", "null"},
  };
  EXPECT_EQ(emitter->events, expected);

  // No listener at all, or one that fails: the caller goes on as if nothing happened.
  emitter->fail = true;
  // From here on every emit throws, and the emit functions must swallow that. With a null handle
  // there is no emitter to call at all.
  EXPECT_NO_THROW(emit_download_progress(app, DownloadProgress{}));
  EXPECT_NO_THROW(emit_update_staged(nullptr));
  EXPECT_NO_THROW(emit_download_complete(nullptr, DownloadComplete{}));
}

}  // namespace
