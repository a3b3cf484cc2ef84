// The launcher configuration: the shipped document, start-up parsing and its fatal paths,
// and the per-platform lookup behind `get_config`.
#include "commands/config.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/file_tree.h"

namespace config = launcher_lib::commands::config;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

using launcher_test::read_file;

// Reads the file from the source tree on every call, so each test sees the document exactly as it
// is on disk.
std::string shipped_document() {
  return read_file(LAUNCHER_SOURCE_DIR "/app/launcher-config.json");
}

// `exit_status` stays -1 when the child did not exit normally, for example when a signal killed
// it.
struct Finished {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with no arguments and collects its exit status and both output streams.
Finished run_program(const std::string& program) {
  // `mkstemp` rewrites the XXXXXX in place, so the templates must be writable arrays. Both files
  // are unlinked before returning.
  char out_path[] = "/tmp/launcher-config-test-out-XXXXXX";
  char err_path[] = "/tmp/launcher-config-test-err-XXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  Finished finished;
  pid_t pid = fork();
  // The child sends stdout and stderr to the temporary files. If `execl` fails, `_exit(127)` ends
  // the child without running the parent's exit handlers or going on with the test.
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status))
    finished.exit_status = WEXITSTATUS(status);
  // The files are read back by path once the child has finished, so they hold everything it wrote.
  close(out_fd);
  close(err_fd);
  finished.out = read_file(out_path);
  finished.err = read_file(err_path);
  unlink(out_path);
  unlink(err_path);
  return finished;
}

}  // namespace

// ---- the shipped document ------------------------------------------------------------------

TEST(ShippedDocument, HasTheEightMembersInOrderWithTwoSpaceIndentation) {
  // `ordered_json` keeps members in file order, so the key list checks order. Plain `json` would
  // sort the keys.
  const std::string text = shipped_document();
  const auto ordered = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered.items())
    keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"WEBSITE_URL", "WIKI_URL", "REGISTER_URL", "DISCORD_INVITE",
                                      "API_URL", "AUTO_UPDATE_URL", "S3_CDN_URL", "CLIENTS"}));
  // Re-serialising with two-space indentation gives the file back byte for byte.
  EXPECT_EQ(ordered.dump(2) + "\n", text);
}

TEST(ShippedDocument, AddressesFollowTheirRules) {
  const auto doc = json::parse(shipped_document());
  const std::string site = doc["WEBSITE_URL"];
  EXPECT_THAT(site, StartsWith("https://"));
  EXPECT_EQ(site.find('/', 8), std::string::npos) << "no path, no trailing slash";
  EXPECT_THAT(doc["WIKI_URL"].get<std::string>(), StartsWith("https://"));
  EXPECT_EQ(doc["WIKI_URL"].get<std::string>().find('/', 8), std::string::npos);
  EXPECT_EQ(doc["REGISTER_URL"], site + "/account/create");
  EXPECT_EQ(doc["API_URL"], site);
  EXPECT_TRUE(doc["DISCORD_INVITE"].is_string());

  // The content server: the same host for the launcher update path and every platform.
  const std::string update = doc["AUTO_UPDATE_URL"];
  // The update address has no scheme. The host is everything before its first '/', and the
  // platform addresses must be built on that same host.
  EXPECT_EQ(update.find("://"), std::string::npos);
  const auto host = update.substr(0, update.find('/'));
  EXPECT_EQ(update, host + "/launcher/v2/latest");
  ASSERT_EQ(doc["S3_CDN_URL"].size(), 3u);
  for (const char* platform : {"windows", "linux", "macos"}) {
    EXPECT_EQ(doc["S3_CDN_URL"][platform],
              "https://" + host + "/client/" + std::string(platform) + "/latest");
  }

  EXPECT_EQ(doc["CLIENTS"], json::parse(R"({
    "windows": {"64-bit DirectX": "varno_dx_x64.exe", "64-bit OpenGL": "varno_gl_x64.exe"},
    "linux": {"OpenGL": "varno"},
    "macos": {"OpenGL": "Varno.app"}})"));
}

TEST(ShippedDocument, IsTheOneCompiledIn) {
  // Compares the document built into the binary with the file named by the build, so an
  // out-of-date build fails here.
  EXPECT_EQ(config::embedded_document(), read_file(LAUNCHER_CONFIG_FILE));
}

// ---- start-up ------------------------------------------------------------------------------

// Each of these runs in a fresh child process, where `CONFIG` starts empty.
class ConfigStartup : public testing::Test {
 protected:
  // The "threadsafe" style re-runs the test binary for each death test, which is why `CONFIG`
  // starts empty in every child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ConfigStartup, ReadingBeforeInitialisationEndsTheProcess) {
  // The regex anchors require stderr to be exactly this one line, together with exit code 101.
  EXPECT_EXIT(config::get_platform_value("CLIENTS"), testing::ExitedWithCode(101),
              "^Config not initialized\n$");
}

TEST_F(ConfigStartup, SecondInitialisationEndsTheProcess) {
  // The first call parses the compiled-in document; only the second one fails.
  EXPECT_EXIT(
      {
        config::init_config();
        config::init_config();
      },
      testing::ExitedWithCode(101), "^Config already initialized\n$");
}

TEST_F(ConfigStartup, DocumentThatDoesNotParseIsRefusedWithTheReadersError) {
  // Each text is malformed in a different way: empty, unterminated, a trailing comma, a missing
  // array comma, trailing content, and single quotes.
  const char* broken[] = {"", "{", R"({"A": 1,})", "[1 2]", "{} trailing", R"({"A": 'x'})"};
  for (const char* text : broken) {
    auto result = config::init_config_from(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_THAT(result.error(), StartsWith("Invalid launcher-config.json: parse error at line "))
        << text;
  }
}

// Runs a separately built launcher as a plain process, so the real start-up path and its exit code
// are observed.
TEST(ConfigStartupBinary, LauncherWithABrokenDocumentExitsWith101) {
  const auto finished = run_program(LAUNCHER_BINARY_DIR "/launcher_bad_config");
  EXPECT_EQ(finished.exit_status, 101);
  // The fixture's missing comma is on line 4.
  EXPECT_THAT(finished.err, StartsWith("Invalid launcher-config.json: parse error at line 4, "));
  EXPECT_THAT(finished.err, HasSubstr("syntax error"));
  EXPECT_EQ(finished.out, "");
}

// ---- lookup --------------------------------------------------------------------------------

namespace {

// The shipped document plus keys that exercise each resolution rule.
json lookup_document() {
  // Extends the shipped document, so the real keys and the rule-testing keys resolve side by side.
  auto doc = json::parse(shipped_document());
  doc["ONLY_WINDOWS"] = {{"windows", "w"}};
  doc["WITHOUT_LINUX"] = {{"windows", "w"}, {"macos", "m"}};
  doc["ONLY_MACOS"] = {{"macos", "m"}};
  doc["LINUX_AND_OTHERS"] = {{"linux", 3}, {"extra", "x"}};
  doc["LINUX_NULL"] = {{"linux", nullptr}, {"windows", "w"}};
  doc["WRONG_CASE_PLATFORM"] = {{"Linux", 1}, {"b", 2}, {"a", 1}};
  doc["EMPTY_OBJECT"] = json::object();
  doc["NUMBER"] = 5;
  doc["FLAG"] = false;
  doc["NOTHING"] = nullptr;
  doc["LIST"] = json::array({{{"linux", 1}}});
  doc["NESTED"] = {{"inner", {{"linux", 1}}}};
  return doc;
}

}  // namespace

class ConfigLookup : public testing::Test {
 protected:
  // `CONFIG` is set once per process (a repeated run of the suite finds it set).
  static void SetUpTestSuite() {
    // A static local runs the initialisation once per process. A second `init_config_from` under a
    // repeated run would fail with "already initialized".
    static const auto done = config::init_config_from(lookup_document().dump());
    ASSERT_TRUE(done.has_value()) << done.error();
  }
};

TEST_F(ConfigLookup, ResolvesEachKeyForLinux) {
  const auto doc = json::parse(shipped_document());
  struct Case {
    const char* key;
    std::string answer;  // compact JSON, so member order is checked too
  };
  // Per these answers, an object with a "linux" member yields that member, even a null one. An
  // object without an exact "linux" key comes back whole, its keys in sorted order. Non-objects,
  // arrays and nested objects come back unchanged.
  const Case cases[] = {
      {"WEBSITE_URL", doc["WEBSITE_URL"].dump()},
      {"WIKI_URL", doc["WIKI_URL"].dump()},
      {"REGISTER_URL", doc["REGISTER_URL"].dump()},
      {"DISCORD_INVITE", doc["DISCORD_INVITE"].dump()},
      {"API_URL", doc["API_URL"].dump()},
      {"AUTO_UPDATE_URL", doc["AUTO_UPDATE_URL"].dump()},
      {"S3_CDN_URL", doc["S3_CDN_URL"]["linux"].dump()},
      {"CLIENTS", R"({"OpenGL":"varno"})"},
      {"LINUX_AND_OTHERS", "3"},
      {"LINUX_NULL", "null"},
      {"WRONG_CASE_PLATFORM", R"({"Linux":1,"a":1,"b":2})"},
      {"EMPTY_OBJECT", "{}"},
      {"NUMBER", "5"},
      {"FLAG", "false"},
      {"NOTHING", "null"},
      {"LIST", R"([{"linux":1}])"},
      {"NESTED", R"({"inner":{"linux":1}})"},
  };
  // Both lookup entry points must agree on every key.
  for (const auto& c : cases) {
    auto answer = config::get_config(c.key);
    ASSERT_TRUE(answer.has_value()) << c.key << ": " << answer.error();
    EXPECT_EQ(answer->dump(), c.answer) << c.key;
    auto value = config::get_platform_value(c.key);
    ASSERT_TRUE(value.has_value()) << c.key;
    EXPECT_EQ(*value, *answer) << c.key;
  }
  EXPECT_THAT(config::get_config("S3_CDN_URL")->get<std::string>(),
              testing::EndsWith("/client/linux/latest"));
}

TEST_F(ConfigLookup, MissingValuesFailWithTheKeyAsSent) {
  // Objects that hold only other platform names count as not set. Keys match exactly, so case
  // changes, surrounding spaces and the empty key all miss.
  const char* keys[] = {"ONLY_WINDOWS", "WITHOUT_LINUX", "ONLY_MACOS", "clients",     "Clients",
                        "website_url",  "linux",         "",           "S3_CDN_URL ", " CLIENTS"};
  for (const char* key : keys) {
    EXPECT_EQ(config::get_platform_value(key), std::nullopt) << key;
    auto answer = config::get_config(key);
    ASSERT_FALSE(answer.has_value()) << key;
    // The error carries the key exactly as sent, spaces and empty string included.
    EXPECT_EQ(answer.error(), "Config key '" + std::string(key) + "' not set for platform 'linux'");
  }
}

TEST_F(ConfigLookup, ReadersGetCopiesAndTheSlotIsSetOnce) {
  // Changing the returned value must leave the stored document untouched.
  auto first = config::get_platform_value("CLIENTS");
  ASSERT_TRUE(first.has_value());
  (*first)["OpenGL"] = "changed";
  EXPECT_EQ(config::get_config("CLIENTS")->dump(), R"({"OpenGL":"varno"})");

  // A second initialisation is refused even with valid text, and the stored value stays as it was.
  auto again = config::init_config_from(R"({"CLIENTS": 1})");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Config already initialized");
  EXPECT_EQ(config::get_config("CLIENTS")->dump(), R"({"OpenGL":"varno"})");
}
