// The update endpoint: its address, what its answers mean, and the version ordering that
// decides whether a published launcher is newer.
#include <gtest/gtest.h>

#include "updater/release_manifest.h"
#include "updater/version.h"

namespace {

namespace up = launcher_lib::updater;

// Exercises the updater's version and endpoint logic: parse_version and compare_versions order
// semantic versions, is_newer applies that order to a published and a running version,
// endpoint_url fills an address template and insists on HTTPS, and read_answer turns a status code
// and body into an error, no release, or a release to offer. read_answer offers only a version
// newer than target's current_version, as the last rows of its table show, so the version tables
// and the answer table must agree on what counts as newer.
TEST(UpdateVersion, OrdersAsSemanticVersions) {
  // Each is lower than the next.
  const std::vector<std::string> ascending = {
      "0.1.9",       "0.1.44",        "0.1.45-alpha",   "0.1.45-alpha.1", "0.1.45-alpha.beta",
      "0.1.45-beta", "0.1.45-beta.2", "0.1.45-beta.11", "0.1.45-rc.1",    "0.1.45",
      "0.1.46",      "0.2.0",         "1.0.0",          "10.0.0",
  };
  std::vector<up::Version> parsed;
  for (const auto& text : ascending) {
    auto v = up::parse_version(text);
    ASSERT_TRUE(v) << v.error();
    parsed.push_back(*v);
  }
  // Every pair is compared, each with itself included, so the expected result is just the order of
  // the two positions in the list, e.g. i=2 (0.1.45-alpha) against j=9 (0.1.45) must be less.
  for (std::size_t i = 0; i < parsed.size(); ++i)
    for (std::size_t j = 0; j < parsed.size(); ++j)
      EXPECT_EQ(up::compare_versions(parsed[i], parsed[j]), i <=> j)
          << ascending[i] << " vs " << ascending[j];

  // The build part plays no part.
  EXPECT_EQ(up::compare_versions(*up::parse_version("1.2.3+linux.7"), *up::parse_version("1.2.3")),
            std::strong_ordering::equal);
}

TEST(UpdateVersion, RefusesWhatIsNotASemanticVersion) {
  // Each text is refused with the input quoted verbatim, the empty one as a pair of backquotes:
  // too few or many parts, a prefix, leading zeros in numbers or numeric pre-release parts, empty
  // identifiers, characters outside the allowed set, a number too large to hold, and a leading
  // space.
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
        "1.2.3+", "1.2.3-a_b", "-1.2.3", "1.2.x", "99999999999999999999.0.0", " 1.2.3"}) {
    auto v = up::parse_version(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), "invalid version `" + std::string(text) + "`");
  }
}

TEST(UpdateVersion, NewerThanTheRunningOne) {
  const struct {
    const char* published;
    const char* running;
    std::expected<bool, std::string> newer;
  } cases[] = {
      {"0.2.0", "0.1.45", true},
      {"0.1.45", "0.1.45", false},
      {"0.1.44", "0.1.45", false},
      {"0.1.46-rc.1", "0.1.45", true},
      {"0.1.45-rc.1", "0.1.45", false},
      {"0.1.45+build.2", "0.1.45", false},
      {"v0.2.0", "0.1.45", std::unexpected("invalid version `v0.2.0`")},
      {"0.2.0", "0.1", std::unexpected("invalid version `0.1`")},
      {"x", "y", std::unexpected("invalid version `x`")},
  };
  // The published version is parsed first, so with both invalid (x, y) the error names x; build
  // metadata is ignored, so 0.1.45+build.2 is not newer than 0.1.45.
  for (const auto& c : cases)
    EXPECT_EQ(up::is_newer(c.published, c.running), c.newer) << c.published << " " << c.running;
}

// Only current_version is set; the expected addresses below show the other fields filling in as
// linux, x86_64 and deb.
const up::BuildTarget target{.current_version = "0.1.45"};

TEST(UpdateEndpoint, FillsThePlaceholdersAndAcceptsHttpsOnly) {
  EXPECT_EQ(
      up::endpoint_url("https://updates.example/launcher/{{target}}/latest/latest.json", target),
      "https://updates.example/launcher/linux/latest/latest.json");
  // Every occurrence of a placeholder is replaced, and the scheme is matched without regard to
  // case.
  EXPECT_EQ(up::endpoint_url("HTTPS://h/{{target}}-{{arch}}/{{current_version}}/{{bundle_type}}/"
                             "{{target}}",
                             target),
            "HTTPS://h/linux-x86_64/0.1.45/deb/linux");
  // The refusal names the address as it would have been asked.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"http://updates.example/{{target}}", "http://updates.example/linux"},
      {"ftp://h/x", "ftp://h/x"},
      {"updates.example/x", "updates.example/x"},
      {"https//h/x", "https//h/x"},
      {"httpsx://h/x", "httpsx://h/x"},
      {"file:///etc/passwd", "file:///etc/passwd"},
  };
  for (const auto& [endpoint, shown] : refused) {
    auto url = up::endpoint_url(endpoint, target);
    ASSERT_FALSE(url) << endpoint;
    EXPECT_EQ(url.error(), "the update endpoint `" + shown + "` does not use HTTPS");
  }
}

// One row of the answer table: an empty error with an empty url means read_answer must succeed
// with no release, and a url means it must offer that release with that signature.
struct Answer {
  const char* name;
  int status;
  std::string body;
  // Expected: an error text, or the url/signature of the offered release, or nothing.
  std::string error;
  std::string url;
  std::string signature;
};

TEST(UpdateEndpoint, ReadsEveryFormOfAnswer) {
  const std::string newer = R"("version":"0.2.0","notes":"n","pub_date":"2026-12-01T00:00:00Z")";
  const std::string platform_missing =
      "the platform `linux-x86_64` was not found in the response `platforms` object";
  const std::string url_missing = "the `url` field was not set on the updater response";
  const std::string sig_missing = "the `signature` field was not set on the updater response";
  // Only 204 means nothing whatever the body; other 2xx statuses such as 203 are read, while 302,
  // 404 and 500 are errors. With a platforms object, linux-x86_64-deb is preferred over
  // linux-x86_64 and the top-level url and signature are ignored; without one they come from the
  // top level. A version not newer than 0.1.45 gives no release rather than an error.
  const std::vector<Answer> answers = {
      {"no update published", 204, "", "", "", ""},
      {"204 with a body is still nothing", 204, "{" + newer + R"(,"url":"u","signature":"s"})", "",
       "", ""},
      {"server error", 500, "{}", "the update endpoint answered with status 500", "", ""},
      {"not found", 404, "", "the update endpoint answered with status 404", "", ""},
      {"redirect left unresolved", 302, "", "the update endpoint answered with status 302", "", ""},
      {"not JSON", 200, "<html>", "the update endpoint's answer is not a JSON object", "", ""},
      {"a JSON array", 200, "[]", "the update endpoint's answer is not a JSON object", "", ""},
      {"no version", 200, R"({"url":"u","signature":"s"})",
       "the `version` field was not set on the updater response", "", ""},
      {"a bad version", 200, R"({"version":"v0.2","url":"u","signature":"s"})",
       "invalid version `v0.2`", "", ""},
      {"top-level form", 200, "{" + newer + R"(,"url":"https://h/p.deb","signature":"S"})", "",
       "https://h/p.deb", "S"},
      {"any 2xx status", 203, "{" + newer + R"(,"url":"u","signature":"s"})", "", "u", "s"},
      {"top level without url", 200, "{" + newer + R"(,"signature":"s"})", url_missing, "", ""},
      {"top level without signature", 200, "{" + newer + R"(,"url":"u"})", sig_missing, "", ""},
      {"url not a text", 200, "{" + newer + R"(,"url":7,"signature":"s"})", url_missing, "", ""},
      {"platforms with the deb target", 200,
       "{" + newer +
           R"(,"platforms":{"linux-x86_64":{"url":"plain","signature":"p"},)"
           R"("linux-x86_64-deb":{"url":"deb","signature":"d"}}})",
       "", "deb", "d"},
      {"platforms with the plain target only", 200,
       "{" + newer +
           R"(,"platforms":{"linux-x86_64":{"url":"plain","signature":"p"},)"
           R"("windows-x86_64":{"url":"w","signature":"w"}}})",
       "", "plain", "p"},
      {"platforms without ours", 200,
       "{" + newer +
           R"(,"platforms":{"linux-aarch64-deb":{"url":"a","signature":"a"}},)"
           R"("url":"top","signature":"top"})",
       platform_missing, "", ""},
      {"platforms not an object", 200, "{" + newer + R"(,"platforms":[]})", platform_missing, "",
       ""},
      {"our platform without url", 200,
       "{" + newer + R"(,"platforms":{"linux-x86_64-deb":{"signature":"d"}}})", url_missing, "",
       ""},
      {"our platform without signature", 200,
       "{" + newer + R"(,"platforms":{"linux-x86_64-deb":{"url":"d"}}})", sig_missing, "", ""},
      {"the same version", 200, R"({"version":"0.1.45","url":"u","signature":"s"})", "", "", ""},
      {"an older version", 200, R"({"version":"0.1.9","url":"u","signature":"s"})", "", "", ""},
      {"a pre-release of our version", 200,
       R"({"version":"0.1.45-rc.1","url":"u","signature":"s"})", "", "", ""},
      {"a pre-release of the next version", 200,
       R"({"version":"0.1.46-rc.1","url":"u","signature":"s"})", "", "u", "s"},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    auto result = up::read_answer(a.status, a.body, target);
    if (!a.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), a.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    // A successful answer that offers nothing holds an empty optional inside the expected value.
    if (a.url.empty()) {
      EXPECT_FALSE(result->has_value());
      continue;
    }
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->url, a.url);
    EXPECT_EQ((*result)->signature, a.signature);
  }
}

TEST(UpdateEndpoint, CarriesNotesDateAndTheAnswerAsReceived) {
  const std::string body =
      R"({"version":"1.2.3","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z","extra":[1],)"
      R"("platforms":{"linux-x86_64-deb":{"url":"https://h/p.deb","signature":"S"}}})";
  // Nothing of the answer is dropped: raw keeps the whole parsed body, the unknown "extra"
  // included, beside the extracted fields.
  auto release = up::read_answer(200, body, target);
  ASSERT_TRUE(release && *release);
  EXPECT_EQ((*release)->version, "1.2.3");
  EXPECT_EQ((*release)->notes, "Fixes");
  EXPECT_EQ((*release)->pub_date, "2026-12-01T00:00:00Z");
  EXPECT_EQ((*release)->raw, nlohmann::json::parse(body));

  // Without notes or pub_date in the body those optional fields stay empty rather than holding an
  // empty string.
  auto bare = up::read_answer(200, R"({"version":"1.2.3","url":"u","signature":"s"})", target);
  ASSERT_TRUE(bare && *bare);
  EXPECT_FALSE((*bare)->notes);
  EXPECT_FALSE((*bare)->pub_date);
}

}  // namespace
