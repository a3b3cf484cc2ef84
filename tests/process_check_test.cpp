// Finding the game client among running processes: real processes started from copies of
// /bin/sleep renamed to the names under test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/client_process.h"
#include "commands/config.h"
#include "commands/download.h"
#include "os/utf8.h"
#include "support/engine_env.h"
#include "support/file_tree.h"

namespace {

namespace fs = std::filesystem;
using launcher_lib::commands::client_process::any_process_named;
using launcher_lib::commands::client_process::client_names;
using launcher_lib::os::utf8_lossy;
using nlohmann::json;

TEST(ClientNames, AreTheLowerCasedStringValuesOfAnObject) {
  struct Case {
    std::optional<json> clients;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {json("varno"), {}},
      {json::array({"varno"}), {}},
      {json::object(), {}},
      {json{{"OpenGL", "VARNO"}, {"Other", 5}, {"Null", nullptr}}, {"varno"}},
      {json{{"a", "ÄRGER.Bin"}, {"b", "ΣΟΦΊΑ"}}, {"ärger.bin", "σοφία"}},
      {json{{"x", json::object({{"linux", "varno"}})}}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client_names(c.clients), c.names) << (c.clients ? c.clients->dump() : "none");
}

// Process names are decoded with utf8_lossy before they are compared.
TEST(ProcessNameDecoding, ReplacesEachInvalidSequenceOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"varno", "varno"},
      {"\xC3\xA4rger", "\xC3\xA4rger"},          // valid two-byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // valid four-byte
      {"a\xFF"
       "b",
       "a" + fffd + "b"},         // byte never valid
      {"a\xE2\x82", "a" + fffd},  // truncated three-byte: one mark
      {"\xE2\x82"
       "b",
       fffd + "b"},                                     // truncated before ASCII
      {"\xC0\xAF", fffd + fffd},                        // overlong: each byte
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate: each byte
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98", fffd},                           // truncated four-byte
      {"\x80\x80", fffd + fffd},                        // lone continuations
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

// A copy of /bin/sleep under `name`, running (as `uid` when given) until destroyed.
class RunningCopy {
 public:
  RunningCopy(const fs::path& dir, const std::string& name, std::optional<uid_t> uid = {}) {
    fs::path program = dir / name;
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    pid_ = fork();
    if (pid_ == 0) {
      if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0))
        _exit(126);
      execl(program.c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once the kernel shows the new name (the first 15 bytes of the file name).
    std::string shown = name.substr(0, 15);
    for (int i = 0; i < 5000 && stat_name() != shown; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(stat_name(), shown) << "the copy did not start";
  }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;
  ~RunningCopy() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  std::string stat_name() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
      return {};
    return text.substr(open + 1, close - open - 1);
  }
  pid_t pid_ = -1;
};

// Names unique to this test process ("q" and five digits of its id, then a tag), so suites
// running at the same time on the machine never see each other's processes.
std::string unique(std::string_view tag) {
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "q%05d", static_cast<int>(getpid() % 100000));
  return prefix + std::string(tag);
}

class ProcessScanTest : public ::testing::Test {
 protected:
  // Open to others: a copy may run as another user.
  void SetUp() override {
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }

  static bool running(const json& clients) { return any_process_named(client_names(clients)); }

  launcher_test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(ProcessScanTest, MatchesTheKernelsShortNameExactly) {
  const std::string long_name = unique("abcdefghijklmn");  // 20 bytes, shown as its first 15
  ASSERT_EQ(long_name.size(), 20u);
  RunningCopy probe(dir_, unique("probe"));
  RunningCopy helper(dir_, unique("sfx-helper"));
  RunningCopy truncated(dir_, long_name);
  RunningCopy invalid(dir_, unique("\xFF"
                                   "bad"));

  EXPECT_TRUE(running({{"OpenGL", unique("probe")}}));
  EXPECT_TRUE(running({{"OpenGL", unique("PROBE")}})) << "configured capitals match";
  // g++ 12's known false positive: at -O3 it warns -Wrestrict about the memcpy it inlines
  // from std::string's operator+(const char*, string&&).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  EXPECT_TRUE(running({{"OpenGL", "Q" + unique("probe").substr(1)}})) << "capitals everywhere";
#pragma GCC diagnostic pop
  EXPECT_TRUE(running({{"n", 7}, {"OpenGL", unique("probe")}})) << "a number takes no part";
  EXPECT_FALSE(running({{"OpenGL", unique("sfx")}})) << "a name with a suffix is another name";
  EXPECT_FALSE(running({{"OpenGL", long_name}})) << "longer than the kernel keeps";
  EXPECT_TRUE(running({{"x", long_name.substr(0, 15)}})) << "the kernel shows its first 15 bytes";
  EXPECT_TRUE(running({{"OpenGL", unique("\xEF\xBF\xBD"
                                         "bad")}}))
      << "invalid bytes read as U+FFFD";
  EXPECT_FALSE(running({{"OpenGL", unique("absent")}}));
  EXPECT_FALSE(running(json::object()));
}

TEST_F(ProcessScanTest, SeesThreadsAndOtherUsersProcesses) {
  // A thread of this process that renames itself.
  const std::string thread_name = unique("Worker");
  std::promise<void> named;
  std::promise<void> finish;
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), thread_name.c_str());
    named.set_value();
    finish.get_future().wait();
  });
  named.get_future().wait();
  EXPECT_TRUE(running({{"t", unique("worker")}}));
  finish.set_value();
  worker.join();
  EXPECT_FALSE(running({{"t", unique("worker")}}));

  if (geteuid() != 0)
    GTEST_SKIP() << "starting a process of another user needs root";
  RunningCopy other_user(dir_, unique("nobody"), uid_t{65534});
  EXPECT_TRUE(running({{"OpenGL", unique("nobody")}}));
}

// A child that exits and is not reaped stays in the process list as a zombie under its name;
// it runs no more.
TEST_F(ProcessScanTest, AnExitedChildNotYetReapedIsNotRunning) {
  const std::string name = unique("zombie");
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    prctl(PR_SET_NAME, name.c_str());
    close(gate[1]);
    char byte;
    (void)!read(gate[0], &byte, 1);  // returns once the parent closes its end
    _exit(0);
  }
  close(gate[0]);
  auto state = [pid] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close_paren = text.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= text.size()
               ? '?'
               : text[close_paren + 2];
  };
  EXPECT_TRUE(launcher_test::wait_until([&] {
    return running({{"OpenGL", name}});
  })) << "the child runs under its name";

  close(gate[1]);
  EXPECT_TRUE(launcher_test::wait_until([&] { return state() == 'Z'; }));
  EXPECT_FALSE(running({{"OpenGL", name}}));
  waitpid(pid, nullptr, 0);
}

// The configured document of this suite: `CONFIG` is set once per process.
void use_test_config() {
  static std::once_flag once;
  std::call_once(once, [] {
    json document = {
        {"S3_CDN_URL",
         {{"windows", "https://w.example/"}, {"linux", "http://127.0.0.1:9/client/linux/"}}},
        {"CLIENTS",
         {{"windows", {{"DirectX", unique("win")}}},
          {"linux", {{"OpenGL", unique("Client")}, {"Count", 3}}}}},
    };
    auto done = launcher_lib::commands::config::init_config_from(document.dump());
    ASSERT_TRUE(done.has_value()) << done.error();
  });
}

TEST(CdnUrl, IsTheConfiguredStringUnchanged) {
  using launcher_lib::commands::download::cdn_url_from;
  const std::string missing = "S3_CDN_URL not configured for this platform";
  EXPECT_EQ(cdn_url_from(json("https://cdn.example/x/")).value(), "https://cdn.example/x/");
  EXPECT_EQ(cdn_url_from(json(" spaced ")).value(), " spaced ");
  for (const auto& value :
       {json(5), json(nullptr), json(true), json::array({"a"}), json::object({{"url", "a"}})})
    EXPECT_EQ(cdn_url_from(value).error(), missing) << value.dump();
  EXPECT_EQ(cdn_url_from(std::nullopt).error(), missing);

  use_test_config();
  EXPECT_EQ(launcher_lib::commands::download::get_cdn_url().value(),
            "http://127.0.0.1:9/client/linux/");
}

TEST_F(ProcessScanTest, ClientRunningFollowsTheConfiguredLinuxNames) {
  use_test_config();
  using launcher_lib::commands::download::is_client_running;
  EXPECT_FALSE(is_client_running());
  {
    RunningCopy other_platform(dir_, unique("win"));
    EXPECT_FALSE(is_client_running()) << "only the linux names count";
  }
  RunningCopy client(dir_, unique("client"));
  EXPECT_TRUE(is_client_running());
}

}  // namespace
