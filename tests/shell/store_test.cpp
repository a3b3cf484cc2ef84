// The settings store's logic against a real temporary directory: the file after changes, after
// a save and on exit, damaged files kept aside, atomic replacement, page-given store names.
#include "shell/plugins/store_core.h"

#include "shell/plugins/store.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/plugin_call.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace launcher_shell::store;
using namespace std::chrono_literals;

// Each test gets a fresh directory from `mkdtemp`; the store file sits in a subdirectory that does
// not exist yet, so the store has to create it when saving.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/store_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ / "net.quillan.launcher" / "settings.json";
  }
  // Removes the whole temporary tree, including any kept-aside copies, FIFOs and sockets.
  void TearDown() override { fs::remove_all(dir_); }

  // A missing file yields an empty string rather than an error, which the torn-read test relies on
  // to count a missing file as a torn read.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Creates parent directories first so tests can plant a file before the store ever runs.
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Every entry of the store's directory except the file itself.
  std::vector<fs::path> siblings() const {
    // An absent directory counts as having no siblings, so tests can check for leftovers before
    // anything was written.
    std::vector<fs::path> out;
    if (!fs::exists(file_.parent_path()))
      return out;
    for (const auto& entry : fs::directory_iterator(file_.parent_path()))
      if (entry.path() != file_)
        out.push_back(entry.path());
    return out;
  }
  // Waits (bounded) for the file to hold `expected`; the automatic save runs on its own thread.
  bool eventually_holds(const json& expected) const {
    // Polls for up to 1000 × 10 ms = 10 s. Parsing without exceptions turns a missing or partial
    // file into a discarded value that never equals `expected`.
    for (int i = 0; i < 1000; ++i) {
      if (json::parse(read(file_), nullptr, false) == expected)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path dir_;
  fs::path file_;
};

// Options with automatic saving off; only `save`, `flush` or `reload` touch the file.
StoreOptions manual_save() {
  StoreOptions options;
  options.auto_save = false;
  return options;
}

// Options with automatic saving on, after the given delay since a change.
StoreOptions auto_save_after(std::chrono::milliseconds delay) {
  StoreOptions options;
  options.save_delay = delay;
  return options;
}

// A 10 ms delay lets the timer fire within the polling window.
TEST_F(StoreTest, AutoSaveWritesThePrettyObjectAfterAChange) {
  auto store = Store::open(file_, auto_save_after(10ms));
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE(fs::exists(file_)) << "opening creates nothing";
  (*store)->set("closeOnLaunch", false);
  (*store)->set("autoPlay", true);
  ASSERT_TRUE(eventually_holds({{"autoPlay", true}, {"closeOnLaunch", false}}));
  // Exact text: two-space indent, keys in sorted order whatever the order of setting, and a final
  // newline.
  EXPECT_EQ(read(file_), "{\n  \"autoPlay\": true,\n  \"closeOnLaunch\": false\n}\n");
  EXPECT_TRUE(siblings().empty()) << "no temporary file left behind";

  (*store)->erase("autoPlay");
  ASSERT_TRUE(eventually_holds({{"closeOnLaunch", false}}));
}

// A 24-hour delay means the timer never fires during the test, so any write comes from `flush` or
// from destruction.
TEST_F(StoreTest, PendingChangeReachesTheFileOnFlushAndOnExit) {
  {
    auto store = Store::open(file_, auto_save_after(24h));
    ASSERT_TRUE(store) << store.error();
    (*store)->set("autoPlay", true);
    EXPECT_FALSE(fs::exists(file_)) << "the timer has not run";
    ASSERT_TRUE((*store)->flush());
    EXPECT_EQ(json::parse(read(file_)), json({{"autoPlay", true}}));

    (*store)->set("closeOnLaunch", false);
  }  // the launcher exits: the pending change is written
  // The change made after the flush was written when the store went out of scope.
  EXPECT_EQ(json::parse(read(file_)), json({{"autoPlay", true}, {"closeOnLaunch", false}}));

  auto reopened = Store::open(file_, manual_save());
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ((*reopened)->get("closeOnLaunch"), json(false));
  EXPECT_EQ((*reopened)->get("autoPlay"), json(true));
  // A missing key is `nullopt`, unlike a key holding JSON null.
  EXPECT_EQ((*reopened)->get("missing"), std::nullopt);
}

// With automatic saving off, even destroying a store with changes leaves no file.
TEST_F(StoreTest, WithoutAutoSaveOnlyAnExplicitSaveWrites) {
  {
    auto store = Store::open(file_, manual_save());
    ASSERT_TRUE(store) << store.error();
    (*store)->set("autoPlay", true);
  }
  EXPECT_FALSE(fs::exists(file_));

  auto store = Store::open(file_, manual_save());
  ASSERT_TRUE(store) << store.error();
  (*store)->set("autoPlay", true);
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(json::parse(read(file_)), json({{"autoPlay", true}}));
}

// The bad texts cover truncation, empty input, wrong top-level type, trailing content, invalid
// UTF-8 and an embedded NUL; the NUL string is built with an explicit length of 7 so it is not cut
// at the NUL.
TEST_F(StoreTest, DamagedFileIsKeptBesideAndTheStoreStartsEmpty) {
  const std::string damaged[] = {
      "{\"autoPlay\": tru",          // cut off mid-write
      "",                            // empty
      "[true, false]",               // not an object
      "null",                        //
      "{\"a\": 1} {\"b\": 2}",       // trailing content
      "{\"a\": \"\xff\xfe\"}",       // not UTF-8
      std::string("{\"a\":\0}", 7),  // a NUL byte
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // Each case starts from an empty directory so exactly one kept-aside copy is expected.
    fs::remove_all(file_.parent_path());
    write(file_, text);

    auto store = Store::open(file_, manual_save());
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->length(), 0u);
    // The damaged file is moved aside, not copied, so its name is free for the next save.
    EXPECT_FALSE(fs::exists(file_));
    const auto kept = siblings();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().starts_with("settings.json.damaged-"));
    EXPECT_EQ(read(kept[0]), text) << "the damaged bytes are kept unchanged";

    // The store works on: its next save is a fresh, valid file; the damaged copy stays.
    (*store)->set("autoPlay", false);
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(json::parse(read(file_)), json({{"autoPlay", false}}));
    // Saving leaves the kept-aside copy untouched and adds nothing else.
    EXPECT_EQ(siblings(), kept);
  }
}

// Two damaged files are set aside back to back, very likely within the same second, and both
// copies are expected to survive under distinct names.
TEST_F(StoreTest, SecondDamageInTheSameSecondKeepsBothCopies) {
  write(file_, "{1");
  ASSERT_TRUE(Store::open(file_, manual_save()));
  write(file_, "{2");
  ASSERT_TRUE(Store::open(file_, manual_save()));
  auto kept = siblings();
  ASSERT_EQ(kept.size(), 2u);
  std::vector<std::string> contents{read(kept[0]), read(kept[1])};
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"{1", "{2"}));
}

// A directory at the file's path cannot be read; opening fails and the directory stays where it is
// rather than being moved aside.
TEST_F(StoreTest, UnreadableFileIsAnErrorAndIsNotMovedAside) {
  fs::create_directories(file_);  // a directory where the file should be
  auto store = Store::open(file_, manual_save());
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().starts_with("Failed to read " + file_.string() + ": "))
      << store.error();
  EXPECT_NE(store.error().find("(os error 21)"), std::string::npos) << store.error();
  EXPECT_TRUE(fs::is_directory(file_));
  EXPECT_TRUE(siblings().empty());
}

// Something other than a file at the store's name: kept aside like a damaged file, and never
// waited on. A FIFO opened for reading without O_NONBLOCK waits for a writer; here a FIFO whose
// writer has written a valid store is still not read.
TEST_F(StoreTest, FifoOrSocketInThePlaceOfTheFileIsKeptAsideLikeADamagedFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool is_fifo;
  };
  // Kept across iterations so it can be closed after the case, or early to release a hang.
  int held = -1;  // keeps the FIFO open for writing, or the socket bound
  const Case cases[] = {
      {"a FIFO without a writer",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, true},
      {"a FIFO whose writer wrote a store",
       [&](const fs::path& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
         // With a reader and a writer on the FIFO, an opener that reads it would get the written
         // text instead of waiting.
         held = ::open(p.c_str(), O_RDWR | O_CLOEXEC);  // a FIFO's O_RDWR open never waits
         ASSERT_GE(held, 0);
         // 18 is the byte length of the JSON text written.
         ASSERT_EQ(::write(held, "{\"autoPlay\": true}", 18), 18);
       },
       true},
      {"a socket",
       [&](const fs::path& p) {
         held = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(p.string().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, p.c_str());
         ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file_.parent_path());
    fs::create_directories(file_.parent_path());
    c.make(file_);
    // Starts as a failure, so if opening never finishes the later checks fail instead of reading
    // an unset value.
    std::expected<std::unique_ptr<Store>, std::string> store = std::unexpected("not opened");
    auto opening =
        std::async(std::launch::async, [&] { store = Store::open(file_, manual_save()); });
    if (opening.wait_for(10s) != std::future_status::ready) {
      // Let the waiting read go (a writer comes and every writer leaves), and report the hang.
      if (c.is_fifo)
        ::close(::open(file_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (held >= 0)
        ::close(std::exchange(held, -1));
      ADD_FAILURE() << "opening the store waits on what stands at its file";
    }
    // Waits for the opening thread in every case, so `store` is not read while it may still be
    // assigned.
    opening.get();
    if (held >= 0)
      ::close(std::exchange(held, -1));
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->length(), 0u) << "nothing is read from it";
    // `symlink_status` is used so whatever was moved aside, including a special file, counts as
    // gone from the name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file_)));
    const auto kept = siblings();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().starts_with("settings.json.damaged-"));
    // The kept entry is still a FIFO in both FIFO cases and a socket in the socket case, so it was
    // moved rather than recreated.
    EXPECT_EQ(fs::is_fifo(kept[0]), c.is_fifo);

    (*store)->set("autoPlay", false);
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(json::parse(read(file_)), json({{"autoPlay", false}}));
  }
}

// Defaults appear in the snapshot but are not written to the file, as the check after the flush
// shows.
TEST_F(StoreTest, ReloadTakesTheFileAndDropsUnsavedChanges) {
  write(file_, R"({"autoPlay": true})");
  StoreOptions options = manual_save();
  options.defaults = {{"closeOnLaunch", true}};
  auto opened = Store::open(file_, options);
  ASSERT_TRUE(opened) << opened.error();
  auto& store = **opened;
  EXPECT_EQ(store.snapshot(), json({{"autoPlay", true}, {"closeOnLaunch", true}}));

  store.set("autoPlay", false);
  write(file_, R"({"autoPlay": "edited elsewhere"})");
  // A reload replaces the in-memory values with the file's, discarding the unsaved `false`.
  ASSERT_TRUE(store.reload());
  EXPECT_EQ(store.snapshot(), json({{"autoPlay", "edited elsewhere"}, {"closeOnLaunch", true}}));
  EXPECT_TRUE(store.flush()) << "nothing unsaved after a reload";
  EXPECT_EQ(json::parse(read(file_)), json({{"autoPlay", "edited elsewhere"}}));

  // A damaged file on reload is also set aside; the reload still succeeds and leaves only the
  // defaults.
  write(file_, "{oops");
  ASSERT_TRUE(store.reload());
  EXPECT_EQ(store.snapshot(), json({{"closeOnLaunch", true}}));
  EXPECT_EQ(siblings().size(), 1u);

  store.set("x", 1);
  // `reset` goes back to the defaults, while `clear` below empties the store, defaults included.
  store.reset();
  EXPECT_EQ(store.snapshot(), json({{"closeOnLaunch", true}}));
  store.clear();
  EXPECT_EQ(store.length(), 0u);
}

TEST_F(StoreTest, MapOperations) {
  auto opened = Store::open(file_, manual_save());
  ASSERT_TRUE(opened) << opened.error();
  auto& store = **opened;
  // Keys are set out of order to show that `keys`, `values` and `entries` come back sorted by key.
  store.set("b", json::array({1, 2}));
  store.set("a", nullptr);
  store.set("c", {{"nested", true}});
  EXPECT_TRUE(store.has("a")) << "a key holding null is present";
  EXPECT_EQ(store.get("a"), json(nullptr));
  EXPECT_FALSE(store.has("A"));
  EXPECT_EQ(store.keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(store.values(), (std::vector<json>{nullptr, json::array({1, 2}), {{"nested", true}}}));
  EXPECT_EQ(store.entries().at(1), (std::pair<std::string, json>{"b", json::array({1, 2})}));
  EXPECT_EQ(store.length(), 3u);
  // `erase` reports whether a key was removed, so erasing the same key a second time returns
  // false.
  EXPECT_TRUE(store.erase("b"));
  EXPECT_FALSE(store.erase("b"));
  EXPECT_EQ(store.length(), 2u);
}

TEST_F(StoreTest, ReadersNeverSeeATornFile) {
  // Two contents of very different sizes, saved in turn while readers read the file.
  const json small = {{"autoPlay", true}};
  // 2000 keys of 64 characters make a file far larger than the small one, so a non-atomic write
  // would leave a visible mix.
  json large = json::object();
  for (int i = 0; i < 2000; ++i)
    large["key" + std::to_string(i)] = std::string(64, 'x');

  auto opened = Store::open(file_, manual_save());
  ASSERT_TRUE(opened) << opened.error();
  auto& store = **opened;
  store.set("autoPlay", true);
  ASSERT_TRUE(store.save());

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  // Compared as text: the file is written from these exact dumps.
  const std::string small_text = small.dump(2) + "\n", large_text = large.dump(2) + "\n";
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done) {
        const std::string seen = read(file_);
        if (seen != small_text && seen != large_text)
          ++torn;
        ++reads;
      }
    });
  // Even iterations save the large content and odd ones the small, starting with the large one at
  // i = 0.
  for (int i = 0; i < 300; ++i) {
    store.clear();
    for (const auto& [key, value] : (i % 2 ? small : large).items())
      store.set(key, value);
    ASSERT_TRUE(store.save());
  }
  done = true;
  for (auto& reader : readers)
    reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  // 300 saves leave no temporary file behind.
  EXPECT_TRUE(siblings().empty());
}

TEST_F(StoreTest, FailedWriteLeavesTheOldFileWhole) {
  auto opened = Store::open(file_, manual_save());
  ASSERT_TRUE(opened) << opened.error();
  auto& store = **opened;
  store.set("autoPlay", true);
  ASSERT_TRUE(store.save());
  const std::string before = read(file_);

  // The disk "fills up" mid-write: writes past 4 KiB fail.
  store.set("big", std::string(64 * 1024, 'x'));
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
  // process; both the signal handler and the limit are restored right after the save.
  auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = store.save();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to write " + file_.string() + ": "))
      << result.error();
  // The old file is byte-for-byte unchanged.
  EXPECT_EQ(read(file_), before);
  EXPECT_TRUE(siblings().empty()) << "the temporary file is removed";
  // The change is still unsaved and goes out with the next save.
  ASSERT_TRUE(store.flush());
  EXPECT_EQ(json::parse(read(file_)).at("big").get<std::string>().size(), 64u * 1024);
}

// Four threads each set 200 keys, calling `save` every 50th step while the 1 ms automatic save
// also runs; the store's destruction writes whatever is still pending.
TEST_F(StoreTest, ConcurrentChangesAllReachTheFile) {
  {
    auto opened = Store::open(file_, auto_save_after(1ms));
    ASSERT_TRUE(opened) << opened.error();
    auto& store = **opened;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          store.set(fmt::format("t{}-{}", t, i), i);
          if (i % 50 == 0)
            (void)store.save();
          (void)store.get("t0-0");
        }
      });
    for (auto& writer : writers)
      writer.join();
  }
  const json saved = json::parse(read(file_));
  // 4 × 200 = 800 distinct keys, all present in the final file.
  EXPECT_EQ(saved.size(), 800u);
  EXPECT_EQ(saved.at("t3-199"), 199);
}

// Names must resolve inside the data directory: "./" and repeated "/" are normalized away, while
// empty, absolute, escaping, directory-only (".", "a/..", trailing "/") and NUL-containing names
// are refused.
TEST(StoreFilePath, KeepsPageNamesInsideTheDataDirectory) {
  const fs::path data = "/home/u/.local/share/net.quillan.launcher";
  struct Case {
    std::string_view name;
    std::optional<std::string_view> relative;
  };
  const Case cases[] = {
      {"settings.json", "settings.json"},
      {"profiles/a.json", "profiles/a.json"},
      {"./settings.json", "settings.json"},
      {"profiles//./a.json", "profiles/a.json"},
      {"", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"../settings.json", std::nullopt},
      {"a/../../b.json", std::nullopt},
      {"a/..", std::nullopt},
      {"..", std::nullopt},
      {"dir/", std::nullopt},
      {".", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.name)));
    const auto path = store_file_path(data, c.name);
    ASSERT_EQ(path.has_value(), c.relative.has_value());
    // The returned path keeps the data directory as `root` and joins the normalized relative name
    // onto it.
    if (path) {
      EXPECT_EQ(path->root, data);
      EXPECT_EQ(path->path(), data / *c.relative);
    } else
      EXPECT_EQ(path.error(), "Invalid store path: " + std::string(c.name));
  }
}

// Links already in the data directory: the store neither reads nor writes through them. The
// data directory itself may be a link (the user's own choice).
TEST_F(StoreTest, LinksBelowTheDataDirectoryAreNotFollowed) {
  const fs::path real = dir_ / "real";
  const fs::path data = dir_ / "data";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(real);
  fs::create_directory_symlink(real, data);
  write(outside / "a.json", R"({"secret": 1})");
  const std::string secret = read(outside / "a.json");
  // Every name here is valid, so dereferencing the result of `store_file_path` is expected to
  // succeed.
  const auto at = [&](std::string_view name) { return *store_file_path(data, name); };

  struct Case {
    std::string name;
    std::function<void()> link_before_open;  // the link is there when the store opens
    std::function<void()> link_before_save;  // the link appears between open and save
    bool save_succeeds;
  };
  const Case cases[] = {
      {"profiles/a.json",
       [&] { fs::create_directory_symlink(outside, real / "profiles"); },
       {},
       false},
      {"b.json", [&] { fs::create_symlink(outside / "a.json", real / "b.json"); }, {}, false},
      {"later/a.json", {}, [&] { fs::create_directory_symlink(outside, real / "later"); }, false},
      {"c.json", {}, [&] { fs::create_symlink(outside / "a.json", real / "c.json"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link_before_open) {
      c.link_before_open();
      auto opened = Store::open(at(c.name), manual_save());
      ASSERT_FALSE(opened) << "read through a link";
      EXPECT_TRUE(opened.error().starts_with("Failed to read " + (data / c.name).string() + ": "))
          << opened.error();
    } else {
      auto opened = Store::open(at(c.name), manual_save());
      ASSERT_TRUE(opened) << opened.error();
      // The link is created after opening but before the save that would write through it.
      c.link_before_save();
      (*opened)->set("autoPlay", true);
      const auto saved = (*opened)->save();
      ASSERT_EQ(saved.has_value(), c.save_succeeds) << (saved ? "" : saved.error());
      if (saved) {  // the link's name now holds the store's own file
        EXPECT_FALSE(fs::is_symlink(real / c.name));
        EXPECT_EQ(json::parse(read(real / c.name)), json({{"autoPlay", true}}));
      }
    }
    // After every case the outside file keeps its content and stays the only entry in its
    // directory.
    EXPECT_EQ(read(outside / "a.json"), secret);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1)
        << "nothing written outside";
  }

  // Going through the data-directory link itself is accepted, and the save lands in `real`.
  auto through_data_link = Store::open(at("settings.json"), manual_save());
  ASSERT_TRUE(through_data_link) << through_data_link.error();
  (*through_data_link)->set("closeOnLaunch", false);
  ASSERT_TRUE((*through_data_link)->save());
  EXPECT_EQ(json::parse(read(real / "settings.json")), json({{"closeOnLaunch", false}}));
}

namespace plugin_calls {

using launcher_shell::PluginCall;
using launcher_shell::PluginPtr;

using Answer = launcher_test::PluginAnswer;

// One page call; waits (bounded) for the answer given from the blocking pool.
std::optional<Answer> call(launcher_shell::Plugin& plugin, std::string command, json args) {
  // Waits up to 10 s; `nullopt` means the plugin left the command unhandled.
  return launcher_test::call_plugin(plugin, std::move(command), std::move(args), 10s);
}

Answer ok(json value) {
  return {true, std::move(value)};
}
Answer err(std::string text) {
  return {false, std::move(text)};
}

// The plugin is given a function returning the store directory, so page names resolve under the
// temporary directory.
class StorePluginTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    plugin_ = launcher_shell::make_store_plugin(
        [dir = file_.parent_path()]() -> std::expected<fs::path, std::string> { return dir; });
  }
  PluginPtr plugin_;
};

TEST_F(StorePluginTest, SettingsDialogRoundTripAndSaveOnExit) {
  const json open_args = {{"path", "settings.json"},
                          {"options", {{"autoSave", true}, {"defaults", json::object()}}}};
  // Before any load the name has no store, so the answer is null rather than an error.
  EXPECT_EQ(call(*plugin_, "get_store", {{"path", "settings.json"}}), ok(nullptr));
  const auto rid = call(*plugin_, "load", open_args);
  ASSERT_TRUE(rid && rid->success) << ::testing::PrintToString(rid);
  // Loading the same name, or another name for the same file, returns the same resource id.
  EXPECT_EQ(call(*plugin_, "load", open_args), rid) << "the same name gives the same store";
  EXPECT_EQ(call(*plugin_, "load", {{"path", "./settings.json"}}), rid) << "and so does its file";
  EXPECT_EQ(call(*plugin_, "get_store", {{"path", "settings.json"}}), rid);

  const json id = rid->value;
  // `get` answers a pair of value and presence, so a missing key is [null, false] and a stored
  // false is [false, true].
  EXPECT_EQ(call(*plugin_, "get", {{"rid", id}, {"key", "autoPlay"}}), ok({nullptr, false}));
  EXPECT_EQ(call(*plugin_, "set", {{"rid", id}, {"key", "closeOnLaunch"}, {"value", false}}),
            ok(nullptr));
  EXPECT_EQ(call(*plugin_, "get", {{"rid", id}, {"key", "closeOnLaunch"}}), ok({false, true}));
  EXPECT_EQ(call(*plugin_, "set", {{"rid", id}, {"key", "autoPlay"}, {"value", true}}),
            ok(nullptr));
  EXPECT_EQ(
      call(*plugin_, "entries", {{"rid", id}}),
      ok(json::array({json::array({"autoPlay", true}), json::array({"closeOnLaunch", false})})));
  EXPECT_EQ(call(*plugin_, "keys", {{"rid", id}}), ok({"autoPlay", "closeOnLaunch"}));
  EXPECT_EQ(call(*plugin_, "values", {{"rid", id}}), ok({true, false}));
  EXPECT_EQ(call(*plugin_, "length", {{"rid", id}}), ok(2));
  EXPECT_EQ(call(*plugin_, "has", {{"rid", id}, {"key", "autoPlay"}}), ok(true));
  EXPECT_EQ(call(*plugin_, "delete", {{"rid", id}, {"key", "autoPlay"}}), ok(true));
  EXPECT_EQ(call(*plugin_, "delete", {{"rid", id}, {"key", "autoPlay"}}), ok(false));

  // On exit, stores with automatic saving are written and their resource ids are dropped, so later
  // calls with the old id are refused.
  plugin_->on_exit();
  EXPECT_EQ(json::parse(read(file_)), json({{"closeOnLaunch", false}}));
  EXPECT_EQ(call(*plugin_, "get", {{"rid", id}, {"key", "closeOnLaunch"}}),
            err(fmt::format("resource id {} is invalid", id.get<int>())));
}

TEST_F(StorePluginTest, SaveAndReloadGoThroughTheFile) {
  const auto rid =
      call(*plugin_, "load", {{"path", "settings.json"}, {"options", {{"autoSave", false}}}});
  ASSERT_TRUE(rid && rid->success) << ::testing::PrintToString(rid);
  const json id = rid->value;
  call(*plugin_, "set", {{"rid", id}, {"key", "autoPlay"}, {"value", true}});
  plugin_->on_exit();
  // Exit writes nothing for a store loaded with autoSave false.
  EXPECT_FALSE(fs::exists(file_)) << "a store without autoSave is written only by save";

  const auto again =
      call(*plugin_, "load", {{"path", "settings.json"}, {"options", {{"autoSave", 0}}}});
  ASSERT_TRUE(again && again->success);
  const json id2 = again->value;
  call(*plugin_, "set", {{"rid", id2}, {"key", "autoPlay"}, {"value", true}});
  EXPECT_EQ(call(*plugin_, "save", {{"rid", id2}}), ok(nullptr));
  EXPECT_EQ(json::parse(read(file_)), json({{"autoPlay", true}}));
  write(file_, R"({"autoPlay": false})");
  EXPECT_EQ(call(*plugin_, "reload", {{"rid", id2}}), ok(nullptr));
  EXPECT_EQ(call(*plugin_, "get", {{"rid", id2}, {"key", "autoPlay"}}), ok({false, true}));
  call(*plugin_, "clear", {{"rid", id2}});
  EXPECT_EQ(call(*plugin_, "length", {{"rid", id2}}), ok(0));
}

// A FIFO at one store's file holds no load up: that one opens empty, and so does the next.
TEST_F(StorePluginTest, FifoAtAStoreFileHoldsUpNoLoad) {
  // A FIFO stands where the first store's file would be.
  fs::create_directories(file_.parent_path());
  ASSERT_EQ(::mkfifo(file_.c_str(), 0644), 0);
  const auto rid = call(*plugin_, "load", {{"path", "settings.json"}});
  ASSERT_TRUE(rid && rid->success) << ::testing::PrintToString(rid);
  EXPECT_EQ(call(*plugin_, "length", {{"rid", rid->value}}), ok(0));
  EXPECT_EQ(siblings().size(), 1u) << "the FIFO is kept aside";
  const auto other = call(*plugin_, "load", {{"path", "other.json"}});
  ASSERT_TRUE(other && other->success) << ::testing::PrintToString(other);
  // The second load gets a resource id of its own.
  EXPECT_NE(other->value, rid->value);
}

TEST_F(StorePluginTest, BadArgumentsAreAnsweredWithTheirText) {
  const auto rid = call(*plugin_, "load", {{"path", "settings.json"}});
  ASSERT_TRUE(rid && rid->success) << ::testing::PrintToString(rid);
  const json id = rid->value;
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // Argument errors name the argument and command and then the reader's reason; path errors use
  // the plain "Invalid store path" text; an unknown resource id is reported with its number.
  const Case cases[] = {
      {"load", json::object(),
       "invalid args `path` for command `load`: command load missing required key path"},
      {"load", nullptr,
       "invalid args `path` for command `load`: command load missing required key path"},
      {"load",
       {{"path", 7}},
       "invalid args `path` for command `load`: invalid type: integer `7`, expected a string"},
      {"load", {{"path", "../../.profile"}}, "Invalid store path: ../../.profile"},
      {"load", {{"path", "/etc/passwd"}}, "Invalid store path: /etc/passwd"},
      {"get_store", {{"path", ""}}, "Invalid store path: "},
      {"load",
       {{"path", "a.json"}, {"options", {{"autoSave", "soon"}}}},
       "invalid args `options` for command `load`: autoSave: invalid type: string \"soon\", "
       "expected a boolean or a number of milliseconds"},
      {"load",
       {{"path", "a.json"}, {"options", {{"defaults", json::array()}}}},
       "invalid args `options` for command `load`: defaults: invalid type: sequence, expected a "
       "map"},
      {"get", {{"rid", 999}, {"key", "autoPlay"}}, "resource id 999 is invalid"},
      {"save", {{"rid", 999}}, "resource id 999 is invalid"},
      {"get",
       {{"key", "autoPlay"}},
       "invalid args `rid` for command `get`: command get missing required key rid"},
      {"get",
       {{"rid", -1}, {"key", "autoPlay"}},
       "invalid args `rid` for command `get`: invalid type: integer `-1`, expected a resource "
       "id"},
      {"get",
       {{"rid", id}},
       "invalid args `key` for command `get`: command get missing required key key"},
      {"set",
       {{"rid", id}, {"key", "autoPlay"}},
       "invalid args `value` for command `set`: command set missing required key value"},
      {"has",
       {{"rid", id}, {"key", nullptr}},
       "invalid args `key` for command `has`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(call(*plugin_, c.command, c.args), err(c.error));
  }
  // The refused option cases created no file for "a.json".
  EXPECT_FALSE(fs::exists(dir_ / "a.json"));

  // Names the plugin does not know are left to the shell ("Command {} not found").
  for (std::string unknown : {"Load", "get ", "open", "", "clear_all"})
    EXPECT_EQ(call(*plugin_, unknown, {{"rid", id}}), std::nullopt) << unknown;
}

}  // namespace plugin_calls

}  // namespace
