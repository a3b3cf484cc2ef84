// start_game and get_graphics_engine against real directories under a temporary
// XDG_DATA_HOME and HOME, starting real processes.
#include "commands/game.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/config.h"
#include "commands/download.h"
#include "support/engine_env.h"

namespace fs = std::filesystem;
using launcher_lib::commands::game::get_graphics_engine;
using launcher_lib::commands::game::kPendingUpdate;
using launcher_lib::commands::game::parse_graphics_engine;
using launcher_lib::commands::game::start_game;
using launcher_test::read_file;
using launcher_test::TempDir;
using launcher_test::wait_until;
using launcher_test::write_file;

namespace {

// Each test process names its client differently, so that clients started by suites running
// side by side never look like each other's game.
std::string client_name() {
  return fmt::format("gt{}", ::getpid());
}

std::string config_document() {
  return fmt::format(R"({{
  "S3_CDN_URL": {{"linux": "http://127.0.0.1:9/client/linux/latest"}},
  "CLIENTS": {{
    "windows": {{"64-bit DirectX": "varno_dx_x64.exe"}},
    "linux": {{"OpenGL": "{}", "Numbered": 5, "Folder": "folder", "Garbage": "garbage"}}
  }}
}})",
                     client_name());
}

// A client that records its working directory and process id, then waits to be killed.
constexpr std::string_view kClientScript =
    "#!/bin/sh\npwd > started.tmp\necho $$ >> started.tmp\nmv started.tmp started\nexec sleep "
    "600\n";

bool process_gone_or_reaped(pid_t pid) {
  // A zombie keeps its /proc entry until it is reaped.
  return !fs::exists(fmt::format("/proc/{}", pid));
}

char process_state(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class StartGame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Orphans of a launcher that ended come back to this process, so the suite can reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    data_ = new TempDir();
    ::setenv("XDG_DATA_HOME", data_->path().c_str(), 1);
    ::setenv("HOME", data_->path().c_str(), 1);
    ASSERT_TRUE(launcher_lib::commands::config::init_config_from(config_document()));
  }
  static void TearDownTestSuite() { delete data_; }

  void SetUp() override {
    fs::remove_all(install_dir());
    fs::create_directories(install_dir());
    launcher_lib::commands::download::STAGED_UPDATE().lock()->reset();
  }

  static fs::path install_dir() { return data_->path() / "Quillan" / "varno"; }
  static fs::path client() { return install_dir() / client_name(); }

  // Waits for the client started by the test to report, kills it and reaps it.
  static pid_t collect_started_client() {
    fs::path marker = install_dir() / "started";
    EXPECT_TRUE(wait_until([&] { return fs::exists(marker); }));
    std::ifstream in(marker);
    std::string cwd;
    pid_t pid = 0;
    std::getline(in, cwd);
    in >> pid;
    EXPECT_EQ(fs::path(cwd), install_dir());
    return pid;
  }
  static void stop(pid_t pid) {
    if (pid <= 0)
      return;
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return process_gone_or_reaped(pid); }));
  }

  static TempDir* data_;
};
TempDir* StartGame::data_ = nullptr;

TEST_F(StartGame, RepairsOnlyAModeWithoutAnyExecuteBitAndStartsInTheInstallDirectory) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  for (auto [before, after] : {Case{0644, 0755}, Case{0600, 0755}, Case{0744, 0744},
                               Case{0711, 0711}, Case{04644, 04755}}) {
    SCOPED_TRACE(fmt::format("mode {:o}", before));
    fs::remove(install_dir() / "started");
    write_file(client(), kClientScript);
    ASSERT_EQ(::chmod(client().c_str(), before), 0);

    auto result = start_game("OpenGL");
    ASSERT_TRUE(result) << result.error();
    struct stat st {};
    ASSERT_EQ(::stat(client().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, after);
    stop(collect_started_client());
  }
}

TEST_F(StartGame, LeavesNoZombieWhenTheGameEnds) {
  write_file(client(), "#!/bin/sh\necho $$ > pid.tmp\nmv pid.tmp pid\n");
  ASSERT_TRUE(start_game("OpenGL"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(install_dir() / "pid"); }));
  pid_t pid = std::stoi(read_file(install_dir() / "pid"));
  EXPECT_TRUE(wait_until([&] { return process_gone_or_reaped(pid); }))
      << "state " << process_state(pid);
}

TEST_F(StartGame, TheGameOutlivesTheLauncherThatStartedIt) {
  write_file(client(), kClientScript);
  pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0)
    ::_exit(start_game("OpenGL") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  pid_t game = collect_started_client();
  ASSERT_GT(game, 0);
  EXPECT_EQ(::kill(game, 0), 0);
  EXPECT_NE(process_state(game), 'Z');
  ::kill(game, SIGKILL);
  EXPECT_EQ(::waitpid(game, nullptr, 0), game);  // reparented to this subreaper
}

TEST_F(StartGame, AWaitingStagedUpdateRefusesBeforeAnyLookup) {
  write_file(client(), kClientScript);
  launcher_lib::commands::download::STAGED_UPDATE().lock()->emplace();
  for (std::string_view name : {"OpenGL", "nobody"}) {
    auto result = start_game(name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kPendingUpdate);
  }
  EXPECT_TRUE(launcher_lib::commands::download::STAGED_UPDATE().lock()->has_value());
  EXPECT_FALSE(fs::exists(install_dir() / "started"));
}

TEST_F(StartGame, ABusyStagedUpdateLockSkipsTheCheck) {
  auto& slot = launcher_lib::commands::download::STAGED_UPDATE();
  slot.lock()->emplace();
  auto held = slot.lock();
  auto result = start_game("nobody");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Client 'nobody' not found in config");
}

TEST_F(StartGame, LookupAndStartFailures) {
  fs::create_directories(install_dir() / "folder");
  write_file(install_dir() / "garbage", "not a program");
  ::chmod((install_dir() / "garbage").c_str(), 0755);
  fs::create_symlink(install_dir() / "nowhere", client());
  struct Case {
    std::string_view name;
    std::string expected;
  };
  const Case cases[] = {
      {"64-bit DirectX", "Client '64-bit DirectX' not found in config"},
      {"opengl", "Client 'opengl' not found in config"},
      {"Numbered", "Client 'Numbered' not found in config"},
      {"OpenGL", "Client executable not found: " + client().string()},  // dangling link
      {"Folder", "Failed to launch game: Permission denied (os error 13)"},
      {"Garbage", "Failed to launch game: Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    auto result = start_game(c.name);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected);
  }
  fs::remove(client());
  EXPECT_EQ(start_game("OpenGL").error(), "Client executable not found: " + client().string());
}

// Each case needs its own configuration, so each runs in a fresh process.
class StartGameConfig : public ::testing::Test {};

TEST_F(StartGameConfig, ClientsMissingOrNotAnObject) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run_with = [](std::string_view document) {
    if (!launcher_lib::commands::config::init_config_from(document))
      ::_exit(2);
    auto result = start_game("OpenGL");
    fmt::print(stderr, "[{}]", result ? std::string("ok") : result.error());
    ::_exit(0);
  };
  EXPECT_EXIT(run_with(R"({"CLIENTS": {"windows": {"x": "y"}}})"), ::testing::ExitedWithCode(0),
              "\\[CLIENTS not configured for this platform\\]");
  EXPECT_EXIT(run_with(R"({"S3_CDN_URL": "x"})"), ::testing::ExitedWithCode(0),
              "\\[CLIENTS not configured for this platform\\]");
  EXPECT_EXIT(run_with(R"({"CLIENTS": {"linux": "varno"}})"), ::testing::ExitedWithCode(0),
              "\\[CLIENTS config is not an object\\]");
}

// ---- get_graphics_engine --------------------------------------------------------------------

TEST(GraphicsEngine, Lines) {
  struct Case {
    std::string_view text;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"graphicsEngine: 2\n", 2},
      {"  \tgraphicsEngine:2  \n", 2},
      {"graphicsEngine: +7", 7},
      {"graphicsEngine: -1\n", -1},
      {"graphicsEngine: 007\n", 7},
      {"graphicsEngine: 2147483647", 2147483647},
      {"graphicsEngine: -2147483648", -2147483648},
      {"graphicsEngine: 2147483648\n", 0},
      {"graphicsEngine: -2147483649\n", 0},
      {"graphicsEngine : 2\n", 0},
      {"GraphicsEngine: 2\n", 0},
      {"graphicsEngine: 2 # chosen\ngraphicsEngine: 1\n", 1},
      {"graphicsEngine: x\ngraphicsEngine: 1\n", 1},
      {"graphicsEngine: 2\ngraphicsEngine: 1\n", 2},
      {"graphicsEngine:\ngraphicsEngine: +\ngraphicsEngine: -\ngraphicsEngine: 1 2\n", 0},
      {"graphicsEngine: 1.0\n", 0},
      {"graphicsEngine: ٣\n", 0},  // only ASCII digits count
      {"window: 800\r\ngraphicsEngine: 2\r\nsound: on\r\n", 2},
      {"graphicsEngine: 2\r", 2},
      {"\xe3\x80\x80graphicsEngine:\xc2\xa0"
       "3\xe2\x80\xa8\n",
       3},                                     // U+3000, U+00A0, U+2028 are white space
      {"\xe2\x80\x8bgraphicsEngine: 3\n", 0},  // U+200B is not
      {"graphicsEngine:\xe2\x80\x8b"
       "3\n",
       0},
      {"xgraphicsEngine: 3\n", 0},
      {"", 0},
      {"\n\n", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_graphics_engine(c.text), c.expected) << "text: " << c.text;
}

class GraphicsEngineFile : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = ::getenv("HOME") ? ::getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", saved_home_.c_str(), 1); }
  fs::path file() const { return home_.path() / ".otclient" / "config.otml"; }

  TempDir home_;
  std::string saved_home_;
};

TEST_F(GraphicsEngineFile, ReadsTheSettingsFileAndAnswersZeroWhenItCannot) {
  EXPECT_EQ(get_graphics_engine(), 0);  // no settings directory
  write_file(file(), "");
  EXPECT_EQ(get_graphics_engine(), 0);
  write_file(file(), "x: 1\ngraphicsEngine: 2\n");
  EXPECT_EQ(get_graphics_engine(), 2);
  write_file(file(), "graphicsEngine: 2\nname: \xff\n");  // not UTF-8 as a whole
  EXPECT_EQ(get_graphics_engine(), 0);
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);  // a FIFO without a writer: no wait
  EXPECT_EQ(get_graphics_engine(), 0);
  fs::remove(file());
  fs::create_directories(file());  // a directory in its place
  EXPECT_EQ(get_graphics_engine(), 0);
}

}  // namespace
