// The self-updater plugin as the page drives it: check, then download and install with
// progress messages on a page channel. The round trips need an https endpoint, so they run in
// a build that trusts the test root (the sanitizer build); installing needs root.
#include "shell/plugins/updater.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/context.h"
#include "support/env.h"
#include "support/file_tree.h"
#include "support/loopback_server.h"
#include "support/plugin_call.h"
#include "support/updater_fixtures.h"
#include "updater/manifest.h"
#include "updater/minisign.h"

namespace {

namespace fs = std::filesystem;
namespace up = launcher_lib::updater;
using namespace std::chrono_literals;
using launcher_shell::PluginCall;
using launcher_test::TempDir;
using nlohmann::json;

class FakeShell : public launcher_shell::ShellServices {
 public:
  explicit FakeShell(json settings) : settings_(std::move(settings)) {}
  void exit(int) override {}
  void restart() override {}
  void* main_window() override { return nullptr; }
  json plugin_config(std::string_view plugin) const override {
    return plugin == "updater" ? settings_ : json();
  }
  void send_to_channel(std::uint64_t id, std::string message) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(id, json::parse(message));
  }
  std::vector<std::pair<std::uint64_t, json>> messages() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }

 private:
  json settings_;
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, json>> messages_;
};

using Answer = launcher_test::PluginAnswer;

// One page call; waits (bounded) for the answer given from the blocking pool.
std::optional<Answer> call(launcher_shell::Plugin& plugin, std::string command, json args) {
  return launcher_test::call_plugin(plugin, std::move(command), std::move(args), 30s);
}

struct Started {
  launcher_shell::PluginPtr plugin;
  std::unique_ptr<FakeShell> shell;
};
Started start(json settings) {
  Started s{launcher_shell::make_updater_plugin(),
            std::make_unique<FakeShell>(std::move(settings))};
  s.plugin->on_start(*s.shell);
  return s;
}

TEST(UpdaterPlugin, CarriesTheBuildsUpdateSettings) {
  auto context = launcher_shell::build_context(nullptr);
  ASSERT_TRUE(context) << context.error();
  const json& settings = context->plugin_settings.at("updater");
  EXPECT_EQ(settings, json({{"endpoints", {LAUNCHER_UPDATER_ENDPOINT}},
                            {"pubkey", LAUNCHER_UPDATER_PUBKEY}}));
  auto url = up::endpoint_url(settings["endpoints"][0].get<std::string>(),
                              up::BuildTarget{.current_version = "0.1.45"});
  EXPECT_TRUE(url) << url.error();
  auto key = up::parse_public_key(settings.at("pubkey").get<std::string>());
  EXPECT_TRUE(key) << key.error();
}

TEST(UpdaterPlugin, RefusesWhatItCannotServe) {
  const json good = {{"endpoints", {"http://127.0.0.1:1/launcher/{{target}}/latest.json"}},
                     {"pubkey", "x"}};
  struct Case {
    const char* name;
    json settings;
    std::string command;
    json args;
    std::string error;
  };
  const std::string bad_settings = "the updater settings are invalid";
  const std::string bad_rid = "invalid args `rid` for the updater: expected an update id";
  const std::vector<Case> cases = {
      {"no settings", json(), "check", json::object(), bad_settings},
      {"no pubkey", {{"endpoints", json::array()}}, "check", json::object(), bad_settings},
      {"endpoints not a list",
       {{"endpoints", "https://h"}, {"pubkey", "x"}},
       "check",
       json::object(),
       bad_settings},
      {"an endpoint not a text",
       {{"endpoints", {1}}, {"pubkey", "x"}},
       "check",
       json::object(),
       bad_settings},
      {"a plain-http endpoint is never asked", good, "check", json::object(),
       "the update endpoint `http://127.0.0.1:1/launcher/linux/latest.json` does not use HTTPS"},
      {"no rid", good, "download_and_install", json::object(), bad_rid},
      {"a rid that is a text", good, "install", {{"rid", "1"}}, bad_rid},
      {"a negative rid", good, "install", {{"rid", -1}}, bad_rid},
      {"a fractional rid", good, "install", {{"rid", 1.5}}, bad_rid},
      {"no args at all", good, "download", json(), bad_rid},
      {"an unknown update",
       good,
       "download_and_install",
       {{"rid", 7}, {"onEvent", "__CHANNEL__:1"}},
       "the update 7 is not known"},
      {"install of an unknown update", good, "install", {{"rid", 7}}, "the update 7 is not known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start(c.settings);
    auto answer = call(*s.plugin, c.command, c.args);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->value, c.error);
    EXPECT_TRUE(s.shell->messages().empty());
  }
  auto s = start(good);
  for (const char* other : {"restart", "Check", "downloadAndInstall", ""}) {
    PluginCall request{other, json::object(), "main", nullptr, {}};
    EXPECT_FALSE(s.plugin->handle(request)) << other;
  }
}

bool fixture_ca_built_in() {
  const std::string extra = LAUNCHER_EXTRA_CA_FILE;
  std::error_code ec;
  return !extra.empty() &&
         fs::equivalent(extra, LAUNCHER_SOURCE_DIR "/tests/fixtures/tls/ca.pem", ec);
}

// An update endpoint and package host on 127.0.0.1 (https), a signing key, and a private
// temporary directory in which the plugin keeps its downloads.
class UpdaterRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixture_ca_built_in())
      GTEST_SKIP() << "needs a build that trusts tests/fixtures/tls/ca.pem (the sanitizer build)";
    env_.set("TMPDIR", downloads_.path().string());
    key_ = std::make_unique<launcher_test::MinisignKey>(work_.path(), "k");
    package_ = launcher_test::read_bytes(launcher_test::build_test_deb(work_.path(), "update"));
    signature_ = launcher_test::base64_of(key_->sign(work_.path() / "update.deb"));
    server_.http().Get("/launcher/linux/latest/latest.json",
                       [this](const httplib::Request&, httplib::Response& res) {
                         res.set_content(manifest_.dump(), "application/json");
                       });
    server_.http().Get("/update.deb", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/vnd.debian.binary-package");
    });
    server_.http().Get("/tampered.deb", [this](const httplib::Request&, httplib::Response& res) {
      auto tampered = package_;
      tampered[tampered.size() / 2] ^= 1;
      res.set_content(tampered, "application/vnd.debian.binary-package");
    });
    server_.start();
    manifest_ = {
        {"version", "0.2.0"},
        {"notes", "Better"},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64-deb", {{"url", server_.url("/update.deb")}, {"signature", signature_}}}}}};
    updater_ = start({{"endpoints", {server_.url("/launcher/{{target}}/latest/latest.json")}},
                      {"pubkey", key_->pubkey_setting()}});
  }

  std::uint64_t check() {
    auto answer = call(*updater_.plugin, "check", json::object());
    EXPECT_TRUE(answer && answer->success) << (answer ? answer->value.dump() : "unhandled");
    return answer && answer->success ? answer->value.value("rid", std::uint64_t{0}) : 0;
  }

  // The channel messages: all on channel 9, Started first, the Progress lengths adding up to
  // the package. Returns whether Finished came last.
  bool expect_progress(const std::vector<std::pair<std::uint64_t, json>>& messages) {
    EXPECT_GE(messages.size(), 2u);
    if (messages.size() < 2)
      return false;
    std::uint64_t received = 0;
    for (const auto& [id, message] : messages)
      EXPECT_EQ(id, 9u);
    EXPECT_EQ(messages.front().second,
              json({{"event", "Started"}, {"data", {{"contentLength", package_.size()}}}}));
    bool finished = messages.back().second == json({{"event", "Finished"}});
    for (std::size_t i = 1; i + (finished ? 1 : 0) < messages.size(); ++i) {
      EXPECT_EQ(messages[i].second["event"], "Progress");
      received += messages[i].second["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, package_.size());
    return finished;
  }

  TempDir work_, downloads_;
  launcher_test::ScopedEnv env_;
  std::unique_ptr<launcher_test::MinisignKey> key_;
  std::string package_, signature_;
  json manifest_;
  launcher_test::LoopbackServer server_{launcher_test::test_tls_files()};
  Started updater_;
};

TEST_F(UpdaterRoundTrip, OffersANewerVersionOnly) {
  auto answer = call(*updater_.plugin, "check", json::object());
  ASSERT_TRUE(answer && answer->success) << answer->value;
  EXPECT_EQ(answer->value, json({{"rid", answer->value["rid"]},
                                 {"currentVersion", "0.1.45"},
                                 {"version", "0.2.0"},
                                 {"date", "2026-12-01T00:00:00Z"},
                                 {"body", "Better"},
                                 {"rawJson", manifest_}}));
  EXPECT_TRUE(answer->value["rid"].is_number_unsigned());

  manifest_["version"] = "0.1.45";
  auto same = call(*updater_.plugin, "check", json::object());
  ASSERT_TRUE(same && same->success);
  EXPECT_EQ(same->value, json());
}

TEST_F(UpdaterRoundTrip, NeverInstallsAPackageWhoseSignatureFails) {
  // As root, the check below that nothing got installed must not see another test's install.
  std::optional<launcher_test::TestDebTurn> turn;
  if (geteuid() == 0)
    turn.emplace();
  manifest_["platforms"]["linux-x86_64-deb"]["url"] = server_.url("/tampered.deb");
  const auto rid = check();
  for (const char* command : {"download_and_install", "download"}) {
    SCOPED_TRACE(command);
    auto answer = call(*updater_.plugin, command, {{"rid", rid}, {"onEvent", "__CHANNEL__:9"}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->value, "the package's signature does not match its contents");
    EXPECT_FALSE(expect_progress(updater_.shell->messages())) << "no Finished";
    EXPECT_TRUE(fs::is_empty(downloads_.path())) << "the download is deleted";
  }
  auto install = call(*updater_.plugin, "install", {{"rid", rid}});
  ASSERT_TRUE(install);
  EXPECT_EQ(install->value, "the update " + std::to_string(rid) + " has not been downloaded");
  if (geteuid() == 0) {
    EXPECT_FALSE(launcher_test::test_deb_installed());
  }
}

TEST_F(UpdaterRoundTrip, DownloadsVerifiesAndInstalls) {
  if (geteuid() != 0)
    GTEST_SKIP() << "installing a package needs root";
  launcher_test::TestDebTurn turn;
  struct Purge {
    ~Purge() { launcher_test::purge_test_deb(); }
  } purge;
  // In one call.
  auto rid = check();
  auto answer =
      call(*updater_.plugin, "download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:9"}});
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->success) << answer->value;
  EXPECT_EQ(answer->value, json());
  EXPECT_TRUE(expect_progress(updater_.shell->messages()));
  EXPECT_TRUE(launcher_test::test_deb_installed());
  EXPECT_TRUE(fs::is_empty(downloads_.path()));
  launcher_test::purge_test_deb();

  // In two: the verified download is kept for the install.
  rid = check();
  auto downloaded =
      call(*updater_.plugin, "download", {{"rid", rid}, {"onEvent", "__CHANNEL__:9"}});
  ASSERT_TRUE(downloaded && downloaded->success) << downloaded->value;
  EXPECT_TRUE(expect_progress(updater_.shell->messages()));
  EXPECT_FALSE(fs::is_empty(downloads_.path()));
  EXPECT_FALSE(launcher_test::test_deb_installed());
  auto installed = call(*updater_.plugin, "install", {{"rid", rid}});
  ASSERT_TRUE(installed && installed->success) << installed->value;
  EXPECT_TRUE(launcher_test::test_deb_installed());
  EXPECT_TRUE(fs::is_empty(downloads_.path()));
  auto again = call(*updater_.plugin, "install", {{"rid", rid}});
  EXPECT_EQ(again->value, "the update " + std::to_string(rid) + " is not known");
}

}  // namespace
