// The self-updater plugin as the page drives it: check, then download and install with
// progress messages on a page channel. The round trips need an https endpoint, so they run in
// a build that trusts the test root (the sanitizer build); installing needs root.
#include "shell/plugins/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "shell/context.h"
#include "support/env.h"
#include "support/file_tree.h"
#include "support/loopback_server.h"
#include "support/plugin_call.h"
#include "support/updater_fixtures.h"
#include "updater/minisign.h"
#include "updater/release_manifest.h"

namespace {

namespace fs = std::filesystem;
namespace up = launcher_lib::updater;
using namespace std::chrono_literals;
using launcher_shell::PluginCall;
using launcher_test::TempDir;
using nlohmann::json;

// Implements the shell services with no-op exit, restart and window calls. It hands its settings
// only to the plugin named "updater" and records every channel message, parsed as JSON, so a test
// can take them and check them.
class FakeShell : public launcher_shell::ShellServices {
 public:
  explicit FakeShell(json settings) : settings_(std::move(settings)) {}
  void exit(int) override {}
  void restart() override {}
  void* main_window() override { return nullptr; }
  // Any other plugin name gets a null json, so the settings reach the updater alone.
  json plugin_config(std::string_view plugin) const override {
    return plugin == "updater" ? settings_ : json();
  }
  // The same mutex as messages() guards this, so a send never interleaves with a read. json::parse
  // throws on text that is not JSON, so a malformed message fails the test instead of being
  // stored.
  void send_to_channel(std::uint64_t id, std::string message) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(id, json::parse(message));
  }
  // Returns everything sent since the last call and empties the list through std::exchange, so
  // each step of a test sees only its own messages.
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
  // Gives the plugin at most 30 seconds. An empty result is what the callers treat as no answer;
  // check() prints it as "unhandled".
  return launcher_test::call_plugin(plugin, std::move(command), std::move(args), 30s);
}

// Holds the plugin together with the shell it was started on. The shell lives on the heap, so the
// reference passed to on_start stays valid after a Started is returned or moved.
struct Started {
  launcher_shell::PluginPtr plugin;
  std::unique_ptr<FakeShell> shell;
};
// Creates the updater plugin and calls on_start before returning, so every caller gets a plugin
// that has already read its settings.
Started start(json settings) {
  Started s{launcher_shell::make_updater_plugin(),
            std::make_unique<FakeShell>(std::move(settings))};
  s.plugin->on_start(*s.shell);
  return s;
}

// Uses the settings this build carries, the compiled-in endpoint and public key. It checks that
// the endpoint expands for a sample current version of 0.1.45 and that the key parses.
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

// Each bad setting or argument must fail with its exact error text and send no channel message.
// The good endpoint is plain http on port 1, so the plugin has to reject it by its scheme alone.
// Its {{target}} appears expanded to "linux" in that error.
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
  // A fresh plugin for each case, so one case's settings or state cannot affect the next.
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
  // Names that differ from the plugin's commands only by case or spelling are not taken at all:
  // handle returns false instead of answering with an error.
  for (const char* other : {"restart", "Check", "downloadAndInstall", ""}) {
    PluginCall request{other, json::object(), "main", nullptr, {}};
    EXPECT_FALSE(s.plugin->handle(request)) << other;
  }
}

// onEvent must name a channel. An integer, or a string that is not a channel reference, fails with
// the reader's type message naming the command. A null counts as no channel, so that call goes on
// and fails on the unknown update 7.
TEST(UpdaterPlugin, AWrongTypedChannelFailsWithTheReadersText) {
  const json settings = {{"endpoints", {"https://127.0.0.1:1/{{target}}.json"}}, {"pubkey", "x"}};
  const struct {
    const char* command;
    json on_event;
    std::string error;
  } cases[] = {
      {"download", 9,
       "invalid args `onEvent` for command `download`: invalid type: integer `9`, expected a "
       "channel"},
      {"download_and_install", "9",
       "invalid args `onEvent` for command `download_and_install`: invalid type: string \"9\", "
       "expected a channel"},
      {"download", nullptr, "the update 7 is not known"},  // null: no channel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto s = start(settings);
    auto answer = call(*s.plugin, c.command, {{"rid", 7}, {"onEvent", c.on_event}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Answer{false, c.error}));
  }
}

// True only when the build's extra CA file is the test fixture CA. With an error_code,
// fs::equivalent returns false instead of throwing when either path is missing or the setting is
// empty.
bool fixture_ca_built_in() {
  const std::string extra = LAUNCHER_EXTRA_CA_FILE;
  std::error_code ec;
  return !extra.empty() &&
         fs::equivalent(extra, LAUNCHER_SOURCE_DIR "/tests/fixtures/tls/ca.pem", ec);
}

// The launcher's own package name; an update must carry it.
constexpr const char* kLauncherPackage = "quillan-launcher";

// An update endpoint and package host on 127.0.0.1 (https), a signing key, packages built and
// signed for the test, and a private temporary directory in which the plugin keeps its
// downloads.
class UpdaterRoundTrip : public ::testing::Test {
 protected:
  // TMPDIR points at downloads_, so whatever the plugin keeps lands where kept_files() can list
  // it.
  void SetUp() override {
    if (!fixture_ca_built_in())
      GTEST_SKIP() << "needs a build that trusts tests/fixtures/tls/ca.pem (the sanitizer build)";
    env_.set("TMPDIR", downloads_.path().string());
    key_ = std::make_unique<launcher_test::MinisignKey>(work_.path(), "k");
    // The announced release, an older one of ours, and the announced version of another package.
    for (auto [name, package, version] :
         {std::tuple{"update", kLauncherPackage, "0.2.0"},
          std::tuple{"older", kLauncherPackage, "0.1.44"},
          std::tuple{"other", launcher_test::TEST_DEB_NAME.data(), "0.2.0"}}) {
      // Builds three packages: "update" is ours at 0.2.0, "older" is ours at 0.1.44, and "other"
      // is the test package at 0.2.0. Each is signed with the same key, so only the checks on name
      // and version can tell them apart.
      const auto deb = launcher_test::build_test_deb(work_.path(), name, {package, version});
      packages_[name] = launcher_test::read_bytes(deb);
      signatures_[name] = launcher_test::base64_of(key_->sign(deb));
    }
    // package_ is what the tampered and plain-http routes serve and what expect_progress measures
    // sizes against.
    package_ = packages_["update"];
    // The handler reads manifest_ at each request, so a test can change the manifest between two
    // checks without restarting anything.
    server_.http().Get("/launcher/linux/latest/latest.json",
                       [this](const httplib::Request&, httplib::Response& res) {
                         res.set_content(manifest_.dump(), "application/json");
                       });
    server_.http().Get("/tampered.deb", [this](const httplib::Request&, httplib::Response& res) {
      auto tampered = package_;
      // Flips the lowest bit of the middle byte; in a 1000-byte package, byte 500 changes. The
      // size stays the same, so only the signature check can catch the change.
      tampered[tampered.size() / 2] ^= 1;
      res.set_content(tampered, "application/vnd.debian.binary-package");
    });
    // The pattern serves any single-word name from packages_. Because \w+ cannot match the hyphen
    // in to-plain, that path reaches only its own redirecting handler.
    server_.http().Get(
        R"(/(\w+)\.deb)", [this](const httplib::Request& req, httplib::Response& res) {
          res.set_content(packages_.at(req.matches[1]), "application/vnd.debian.binary-package");
        });
    // The plain server answers every path with the update package over http. A package refused
    // there is refused for its scheme, not for its contents.
    plain_.http().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/vnd.debian.binary-package");
    });
    // Starts over https but redirects to the plain server, so the plugin must check the scheme of
    // the address it ends up at. The expected error names the plain URL.
    server_.http().Get("/to-plain.deb", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain_.url("/update.deb"));
    });
    server_.start();
    plain_.start();
    // Announces 0.2.0 for the linux deb platform, pointing at /update.deb on the https server with
    // the matching signature. This is the valid case that the tests alter.
    manifest_ = {{"version", "0.2.0"},
                 {"notes", "Better"},
                 {"pub_date", "2026-12-01T00:00:00Z"},
                 {"platforms",
                  {{"linux-x86_64-deb",
                    {{"url", server_.url("/update.deb")}, {"signature", signatures_["update"]}}}}}};
    // Starts the plugin last, once the servers, key and manifest its settings refer to exist.
    updater_ = start(settings());
  }

  // The {{target}} placeholder is left for the plugin to expand, as in the
  // /launcher/linux/latest/latest.json route above.
  json settings() const {
    return {{"endpoints", {server_.url("/launcher/{{target}}/latest/latest.json")}},
            {"pubkey", key_->pubkey_setting()}};
  }

  // Records a failure when the check does not succeed, and returns the update id it offered, or 0
  // on failure or when no rid is given.
  std::uint64_t check() {
    auto answer = call(*updater_.plugin, "check", json::object());
    EXPECT_TRUE(answer && answer->success) << (answer ? answer->value.dump() : "unhandled");
    return answer && answer->success ? answer->value.value("rid", std::uint64_t{0}) : 0;
  }

  // Every file below the temporary directory: the packages the plugin keeps.
  std::vector<fs::path> kept_files() const {
    // Directories are skipped, so an empty package directory still counts as nothing kept.
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(downloads_.path()))
      if (!entry.is_directory())
        files.push_back(entry.path());
    return files;
  }

  // The channel messages: all on channel 9, Started first, the Progress lengths adding up to
  // the package. Returns whether Finished came last.
  bool expect_progress(const std::vector<std::pair<std::uint64_t, json>>& messages) {
    // Needs at least Started plus one more message, since the Progress sum below starts at index
    // 1.
    EXPECT_GE(messages.size(), 2u);
    if (messages.size() < 2)
      return false;
    std::uint64_t received = 0;
    for (const auto& [id, message] : messages)
      EXPECT_EQ(id, 9u);
    EXPECT_EQ(messages.front().second,
              json({{"event", "Started"}, {"data", {{"contentLength", package_.size()}}}}));
    bool finished = messages.back().second == json({{"event", "Finished"}});
    // Sums every message between Started and an optional final Finished. With five messages ending
    // in Finished, i runs from 1 to 3; without Finished, it runs from 1 to 4, so any later message
    // must also be Progress.
    for (std::size_t i = 1; i + (finished ? 1 : 0) < messages.size(); ++i) {
      EXPECT_EQ(messages[i].second["event"], "Progress");
      received += messages[i].second["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, package_.size());
    return finished;
  }

  // True when neither our own package nor the test package is installed on the machine.
  bool nothing_installed() const {
    return !launcher_test::test_deb_installed(kLauncherPackage) &&
           !launcher_test::test_deb_installed();
  }

  // Members are destroyed in reverse order, so the plugin and both servers go before the temporary
  // directories and the environment they use.
  TempDir work_, downloads_;
  launcher_test::ScopedEnv env_;
  std::unique_ptr<launcher_test::MinisignKey> key_;
  std::map<std::string, std::string> packages_, signatures_;
  std::string package_;
  json manifest_;
  // Only server_ is given the test TLS files; plain_ serves plain http.
  launcher_test::LoopbackServer server_{launcher_test::test_tls_files()};
  launcher_test::LoopbackServer plain_;
  Started updater_;
};

// The check describes the offer with the whole manifest as rawJson. The rid is taken from the
// answer itself because the plugin assigns it.
TEST_F(UpdaterRoundTrip, OffersANewerVersionOnly) {
  auto answer = call(*updater_.plugin, "check", json::object());
  ASSERT_TRUE(answer && answer->success) << answer->value;
  EXPECT_EQ(answer->value, json({{"rid", answer->value["rid"]},
                                 {"currentVersion", launcher_shell::kVersion},
                                 {"version", "0.2.0"},
                                 {"date", "2026-12-01T00:00:00Z"},
                                 {"body", "Better"},
                                 {"rawJson", manifest_}}));
  EXPECT_TRUE(answer->value["rid"].is_number_unsigned());

  // When the announced version equals the running one, the check still succeeds, but its value is
  // null, meaning no update.
  manifest_["version"] = launcher_shell::kVersion;
  auto same = call(*updater_.plugin, "check", json::object());
  ASSERT_TRUE(same && same->success);
  EXPECT_EQ(same->value, json());
}

// Every wrong package fails both download commands with the same text, sends no Finished event,
// and leaves no file behind. A later install reports the update as not downloaded.
TEST_F(UpdaterRoundTrip, InstallsNothingButTheAnnouncedSignedPackageOverHttps) {
  // As root, the check below that nothing got installed must not see another test's install.
  std::optional<launcher_test::TestDebTurn> turn;
  if (geteuid() == 0)
    turn.emplace();
  struct Case {
    const char* name;
    std::string url;
    std::string signature;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an older package of ours, validly signed, announced as the new version",
       server_.url("/older.deb"), signatures_["older"],
       "the update package has version `0.1.44`, not the announced `0.2.0`"},
      {"another package at the announced version", server_.url("/other.deb"), signatures_["other"],
       "the update package is `launcher-updater-selftest`, not `quillan-launcher`"},
      {"a package whose bytes were changed", server_.url("/tampered.deb"), signatures_["update"],
       "the package's signature does not match its contents"},
      {"a plain-http package address", plain_.url("/update.deb"), signatures_["update"],
       "the update package address `" + plain_.url("/update.deb") + "` does not use HTTPS"},
      {"an https address that redirects to plain http", server_.url("/to-plain.deb"),
       signatures_["update"],
       "the update package address `" + plain_.url("/update.deb") + "` does not use HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case swaps only the package address and signature, then checks again to get a fresh rid
    // for that manifest.
    manifest_["platforms"]["linux-x86_64-deb"] = {{"url", c.url}, {"signature", c.signature}};
    const auto rid = check();
    for (const char* command : {"download_and_install", "download"}) {
      SCOPED_TRACE(command);
      auto answer = call(*updater_.plugin, command, {{"rid", rid}, {"onEvent", "__CHANNEL__:9"}});
      ASSERT_TRUE(answer);
      EXPECT_FALSE(answer->success);
      EXPECT_EQ(answer->value, c.error);
      for (const auto& [id, message] : updater_.shell->messages())
        EXPECT_NE(message, json({{"event", "Finished"}}));
      EXPECT_TRUE(kept_files().empty()) << "the download is deleted";
    }
    auto install = call(*updater_.plugin, "install", {{"rid", rid}});
    ASSERT_TRUE(install);
    EXPECT_EQ(install->value, "the update " + std::to_string(rid) + " has not been downloaded");
    if (geteuid() == 0) {
      EXPECT_TRUE(nothing_installed());
    }
  }
}

// The package is verified again at install time, so a file replaced after the download fails. Here
// an older package, validly signed itself, fails against the announced update's signature and is
// deleted, and the update goes back to not downloaded.
TEST_F(UpdaterRoundTrip, ChecksTheKeptPackageAgainRightBeforeInstalling) {
  std::optional<launcher_test::TestDebTurn> turn;
  if (geteuid() == 0)
    turn.emplace();
  const auto rid = check();
  auto downloaded =
      call(*updater_.plugin, "download", {{"rid", rid}, {"onEvent", "__CHANNEL__:9"}});
  ASSERT_TRUE(downloaded && downloaded->success) << downloaded->value;
  auto kept = kept_files();
  ASSERT_EQ(kept.size(), 1u);
  // Nobody else can enter the directory the package waits in.
  struct stat dir {};
  ASSERT_EQ(lstat(kept[0].parent_path().c_str(), &dir), 0);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  // The 07777 mask keeps the setuid, setgid and sticky bits too, so any extra bit fails the check,
  // as does any group or other access.
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_EQ(dir.st_uid, geteuid());

  // Whatever the file holds by the time of the install is what is checked.
  launcher_test::write_file(kept[0], packages_["older"]);
  auto installed = call(*updater_.plugin, "install", {{"rid", rid}});
  ASSERT_TRUE(installed);
  EXPECT_FALSE(installed->success);
  EXPECT_EQ(installed->value, "the package's signature does not match its contents");
  EXPECT_TRUE(kept_files().empty());
  if (geteuid() == 0) {
    EXPECT_TRUE(nothing_installed());
  }
  // A failed install removes the kept file, so a second attempt finds nothing downloaded.
  auto again = call(*updater_.plugin, "install", {{"rid", rid}});
  EXPECT_EQ(again->value, "the update " + std::to_string(rid) + " has not been downloaded");
}

TEST_F(UpdaterRoundTrip, RemovesItsPackagesAtExitAndAnEarlierRunsAtStart) {
  const auto rid = check();
  auto downloaded = call(*updater_.plugin, "download", {{"rid", rid}});
  ASSERT_TRUE(downloaded && downloaded->success) << downloaded->value;
  const auto ours = kept_files();
  ASSERT_EQ(ours.size(), 1u);

  // What a killed launcher left.
  const fs::path stale = downloads_.path() / "quillan-launcher-update-k1Lled";
  // A leftover directory named like the plugin's own, holding a package, is the state a launcher
  // killed before on_exit would leave.
  launcher_test::write_file(stale / "launcher-update-Xy12ab.deb", package_);

  // A second launcher starts: it removes the stale directory (in the background), not the one
  // in use.
  auto second = start(settings());
  // The second plugin removes the stale directory in the background, so the test polls for up to
  // 10 seconds in 10 ms steps.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(stale) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(ours[0]));

  // The launcher ends: its package directory goes, with the package it kept for `install`.
  updater_.plugin->on_exit();
  // on_exit removes the whole package directory. After it, the plugin refuses further downloads
  // with a closing message instead of starting one.
  EXPECT_FALSE(fs::exists(ours[0].parent_path()));
  auto late = call(*updater_.plugin, "download", {{"rid", rid}});
  ASSERT_TRUE(late);
  EXPECT_EQ(late->value, "the launcher is closing");
}

// Runs only as root and only when our package is not already installed, since the test installs
// and purges it.
TEST_F(UpdaterRoundTrip, DownloadsVerifiesAndInstalls) {
  if (geteuid() != 0)
    GTEST_SKIP() << "installing a package needs root";
  launcher_test::TestDebTurn turn;
  if (launcher_test::test_deb_installed(kLauncherPackage))
    GTEST_SKIP() << "the launcher's own package is installed here; the test would replace it";
  struct Purge {
    // The destructor purges the package on every way out of the test, including a failed ASSERT.
    ~Purge() { launcher_test::purge_test_deb(kLauncherPackage); }
  } purge;
  // In one call.
  auto rid = check();
  auto answer =
      call(*updater_.plugin, "download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:9"}});
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->success) << answer->value;
  EXPECT_EQ(answer->value, json());
  EXPECT_TRUE(expect_progress(updater_.shell->messages()));
  EXPECT_TRUE(launcher_test::test_deb_installed(kLauncherPackage));
  EXPECT_TRUE(kept_files().empty());
  // Purged between the two halves, so the second install starts with nothing installed.
  launcher_test::purge_test_deb(kLauncherPackage);

  // In two: the verified download is kept for the install.
  rid = check();
  auto downloaded =
      call(*updater_.plugin, "download", {{"rid", rid}, {"onEvent", "__CHANNEL__:9"}});
  ASSERT_TRUE(downloaded && downloaded->success) << downloaded->value;
  EXPECT_TRUE(expect_progress(updater_.shell->messages()));
  EXPECT_EQ(kept_files().size(), 1u);
  // A download alone installs nothing: the package waits in the kept file until install is called.
  EXPECT_FALSE(launcher_test::test_deb_installed(kLauncherPackage));
  auto installed = call(*updater_.plugin, "install", {{"rid", rid}});
  ASSERT_TRUE(installed && installed->success) << installed->value;
  EXPECT_TRUE(launcher_test::test_deb_installed(kLauncherPackage));
  EXPECT_TRUE(kept_files().empty());
  // After a successful install the update is forgotten entirely ("not known"). After a failed
  // install it stays known but not downloaded.
  auto again = call(*updater_.plugin, "install", {{"rid", rid}});
  EXPECT_EQ(again->value, "the update " + std::to_string(rid) + " is not known");
}

}  // namespace
