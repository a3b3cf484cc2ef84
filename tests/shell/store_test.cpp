// The settings store's logic against a real temporary directory: the file after changes, after
// a save and on exit, damaged files kept aside, atomic replacement, page-given store names.
#include "shell/plugins/store_core.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace launcher_shell::store;
using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/store_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ / "net.quillan.launcher" / "settings.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Every entry of the store's directory except the file itself.
  std::vector<fs::path> siblings() const {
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

StoreOptions manual_save() {
  StoreOptions options;
  options.auto_save = false;
  return options;
}

StoreOptions auto_save_after(std::chrono::milliseconds delay) {
  StoreOptions options;
  options.save_delay = delay;
  return options;
}

TEST_F(StoreTest, AutoSaveWritesThePrettyObjectAfterAChange) {
  auto store = Store::open(file_, auto_save_after(10ms));
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE(fs::exists(file_)) << "opening creates nothing";
  (*store)->set("closeOnLaunch", false);
  (*store)->set("autoPlay", true);
  ASSERT_TRUE(eventually_holds({{"autoPlay", true}, {"closeOnLaunch", false}}));
  EXPECT_EQ(read(file_), "{\n  \"autoPlay\": true,\n  \"closeOnLaunch\": false\n}\n");
  EXPECT_TRUE(siblings().empty()) << "no temporary file left behind";

  (*store)->erase("autoPlay");
  ASSERT_TRUE(eventually_holds({{"closeOnLaunch", false}}));
}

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
  EXPECT_EQ(json::parse(read(file_)), json({{"autoPlay", true}, {"closeOnLaunch", false}}));

  auto reopened = Store::open(file_, manual_save());
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ((*reopened)->get("closeOnLaunch"), json(false));
  EXPECT_EQ((*reopened)->get("autoPlay"), json(true));
  EXPECT_EQ((*reopened)->get("missing"), std::nullopt);
}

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
    fs::remove_all(file_.parent_path());
    write(file_, text);

    auto store = Store::open(file_, manual_save());
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->length(), 0u);
    EXPECT_FALSE(fs::exists(file_));
    const auto kept = siblings();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().starts_with("settings.json.damaged-"));
    EXPECT_EQ(read(kept[0]), text) << "the damaged bytes are kept unchanged";

    // The store works on: its next save is a fresh, valid file; the damaged copy stays.
    (*store)->set("autoPlay", false);
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(json::parse(read(file_)), json({{"autoPlay", false}}));
    EXPECT_EQ(siblings(), kept);
  }
}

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
  ASSERT_TRUE(store.reload());
  EXPECT_EQ(store.snapshot(), json({{"autoPlay", "edited elsewhere"}, {"closeOnLaunch", true}}));
  EXPECT_TRUE(store.flush()) << "nothing unsaved after a reload";
  EXPECT_EQ(json::parse(read(file_)), json({{"autoPlay", "edited elsewhere"}}));

  write(file_, "{oops");
  ASSERT_TRUE(store.reload());
  EXPECT_EQ(store.snapshot(), json({{"closeOnLaunch", true}}));
  EXPECT_EQ(siblings().size(), 1u);

  store.set("x", 1);
  store.reset();
  EXPECT_EQ(store.snapshot(), json({{"closeOnLaunch", true}}));
  store.clear();
  EXPECT_EQ(store.length(), 0u);
}

TEST_F(StoreTest, MapOperations) {
  auto opened = Store::open(file_, manual_save());
  ASSERT_TRUE(opened) << opened.error();
  auto& store = **opened;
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
  EXPECT_TRUE(store.erase("b"));
  EXPECT_FALSE(store.erase("b"));
  EXPECT_EQ(store.length(), 2u);
}

TEST_F(StoreTest, ReadersNeverSeeATornFile) {
  // Two contents of very different sizes, saved in turn while readers read the file.
  const json small = {{"autoPlay", true}};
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
  EXPECT_EQ(read(file_), before);
  EXPECT_TRUE(siblings().empty()) << "the temporary file is removed";
  // The change is still unsaved and goes out with the next save.
  ASSERT_TRUE(store.flush());
  EXPECT_EQ(json::parse(read(file_)).at("big").get<std::string>().size(), 64u * 1024);
}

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
  EXPECT_EQ(saved.size(), 800u);
  EXPECT_EQ(saved.at("t3-199"), 199);
}

TEST(StoreFilePath, KeepsPageNamesInsideTheDataDirectory) {
  const fs::path data = "/home/u/.local/share/net.quillan.launcher";
  struct Case {
    std::string_view name;
    std::optional<std::string_view> relative;
  };
  const Case cases[] = {
      {"settings.json", "settings.json"},
      {"profiles/a.json", "profiles/a.json"},
      {"./settings.json", "./settings.json"},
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
    if (path)
      EXPECT_EQ(*path, data / *c.relative);
    else
      EXPECT_EQ(path.error(), "Invalid store path: " + std::string(c.name));
  }
}

}  // namespace
