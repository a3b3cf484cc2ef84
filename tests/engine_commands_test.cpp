// The engine's commands end to end: the sample content server as a real process on 127.0.0.1,
// the install directory under a temporary XDG_DATA_HOME, a real client process for the
// staged-update paths, engine processes of their own beside this one, and a capturing event
// emitter.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/config.h"
#include "commands/download.h"
#include "commands/files.h"
#include "commands/game.h"
#include "dispatcher.h"
#include "downloader/client_manifest.h"
#include "os/file_lock.h"
#include "runtime/runtime.h"
#include "support/engine_env.h"

namespace fs = std::filesystem;
namespace download = launcher_lib::commands::download;
namespace files = launcher_lib::commands::files;
using launcher_test::CapturingEmitter;
using launcher_test::read_file;
using launcher_test::TempDir;
using launcher_test::wait_until;
using launcher_test::write_file;

namespace {

// The client's executable name is unique to this process, so that clients started by suites
// running side by side never look like this suite's game.
std::string exe_name() {
  return fmt::format("vt{}", ::getpid());
}

class Commands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    ::setenv("XDG_DATA_HOME", (root_->path() / "data").c_str(), 1);
    ::setenv("HOME", (root_->path() / "home").c_str(), 1);
    server_ = new launcher_test::ContentServer(root_->path() / "content");
    config_ = new std::string(fmt::format(R"({{"S3_CDN_URL": {{"linux": "{}"}},
                                  "CLIENTS": {{"windows": {{"64-bit OpenGL": "x.exe"}},
                                              "linux": {{"OpenGL": "{}"}}}}}})",
                                          server_->base_url(), exe_name()));
    ASSERT_TRUE(launcher_lib::commands::config::init_config_from(*config_));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
    delete config_;
  }

  void SetUp() override {
    fs::remove_all(root_->path() / "data");
    fs::remove_all(source());
    download::STAGED_UPDATE().lock()->reset();
    ASSERT_TRUE(launcher_test::run_content_tool(
        {"sample-client", source().string(), "--exe-name", exe_name()}));
    publish();
  }
  void TearDown() override {
    if (client_pid_ > 0)
      launcher_test::stop_process(client_pid_);
  }

  static fs::path source() { return root_->path() / "source"; }
  static fs::path served() { return root_->path() / "content" / "client/linux/latest"; }
  static fs::path install_dir() { return root_->path() / "data" / "Quillan" / "varno"; }
  static fs::path temp_dir() { return root_->path() / "data" / "Quillan" / "temp"; }

  // Packs the source folder and puts it on the content server.
  static void publish() {
    fs::remove_all(served());
    ASSERT_TRUE(launcher_test::run_content_tool({"build", source().string(), served().string()}));
  }
  static launcher_lib::downloader::Manifest published() {
    return launcher_lib::downloader::read_manifest_text(read_file(served() / "manifest.json"))
        .value();
  }
  // The install directory holds exactly the source folder's files.
  static void expect_installed_like_source() {
    std::map<std::string, std::string> want, have;
    for (const auto& e : fs::recursive_directory_iterator(source()))
      if (e.is_regular_file())
        want[fs::relative(e.path(), source()).string()] = read_file(e.path());
    for (const auto& e : fs::recursive_directory_iterator(install_dir()))
      if (e.is_regular_file())
        have[fs::relative(e.path(), install_dir()).string()] = read_file(e.path());
    EXPECT_EQ(have, want);
  }
  void start_client() {
    fs::permissions(install_dir() / exe_name(), fs::perms::owner_all, fs::perm_options::add);
    client_pid_ = launcher_test::start_process(install_dir() / exe_name());
    ASSERT_TRUE(wait_until([] { return download::is_client_running(); }));
  }
  // The sample client forks a `sleep` every second; a fork killed with its parent before it
  // became `sleep` still carries the client's name for a moment, so wait for it to go too.
  void stop_client() {
    launcher_test::stop_process(client_pid_);
    client_pid_ = -1;
    ASSERT_TRUE(wait_until([] { return !download::is_client_running(); }));
  }
  // Installs the client, then stages an update of it while the game runs; the game is closed
  // again afterwards.
  void stage_an_update() {
    ASSERT_TRUE(download::start_download(events_));
    write_file(source() / "README.txt", "version 2\n");
    publish();
    start_client();
    ASSERT_TRUE(download::start_download(events_));
    stop_client();
    ASSERT_TRUE(download::has_staged_update());
    events_->clear();
  }

  // Starts `command` in an engine process of its own on this suite's data directory; it writes
  // its events and its outcome to `out` (tests/programs/engine_command.cpp).
  static pid_t start_engine(const char* command, const fs::path& out) {
    return launcher_test::start_process({LAUNCHER_ENGINE_COMMAND, *config_, command, out.string()});
  }

  static TempDir* root_;
  static launcher_test::ContentServer* server_;
  static std::string* config_;
  std::shared_ptr<CapturingEmitter> events_ = std::make_shared<CapturingEmitter>();
  pid_t client_pid_ = -1;
};
TempDir* Commands::root_ = nullptr;
launcher_test::ContentServer* Commands::server_ = nullptr;
std::string* Commands::config_ = nullptr;

TEST_F(Commands, FreshInstallThenUpToDate) {
  auto result = download::start_download(events_);
  ASSERT_TRUE(result) << result.error();
  expect_installed_like_source();
  EXPECT_FALSE(fs::exists(temp_dir()));
  auto events = events_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().text,
            fmt::format(R"({{"success":true,"errors":[],"files_downloaded":{}}})",
                        published().files.size()));
  auto progress = events_->payloads("download-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["received"], progress.back()["total"]);

  events_->clear();
  ASSERT_TRUE(download::start_download(events_));
  events = events_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, R"({"received":0,"total":0,"speed":0.0})");
  EXPECT_EQ(events[1].text, R"({"success":true,"errors":[],"files_downloaded":0})");
}

TEST_F(Commands, AnUpdateChangesAddsAndRemovesFiles) {
  ASSERT_TRUE(download::start_download(events_));
  write_file(install_dir() / "user-notes.txt", "not listed");
  write_file(source() / "README.txt", "Varno sample client, version 2.\n");
  write_file(source() / "data/new.dat", "added in version 2");
  fs::remove(source() / "data/things/items.otml");
  publish();

  events_->clear();
  auto result = download::start_download(events_);
  ASSERT_TRUE(result) << result.error();
  expect_installed_like_source();  // unlisted files are gone, directories stay
  EXPECT_TRUE(fs::is_directory(install_dir() / "data/things"));
  EXPECT_EQ(events_->payloads("download-complete").back()["files_downloaded"],
            published().files.size());
}

TEST_F(Commands, AnUpdateIsStagedWhileTheGameRunsAndAppliedAfterwards) {
  ASSERT_TRUE(download::start_download(events_));
  const auto installed = files::read_client_files().value();
  write_file(source() / "README.txt", "Varno sample client, version 2.\n");
  publish();
  write_file(install_dir() / "user-notes.txt", "not listed");
  start_client();

  events_->clear();
  auto result = download::start_download(events_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(events_->payloads("download-complete").empty());
  auto staged = events_->payloads("update-staged");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(staged[0].is_null());
  EXPECT_TRUE(download::has_staged_update());
  EXPECT_TRUE(fs::exists(temp_dir() / "client.zip"));

  EXPECT_EQ(launcher_lib::commands::game::start_game("OpenGL").error(),
            launcher_lib::commands::game::kPendingUpdate);
  EXPECT_EQ(download::repair_client(events_).error(),
            "The game client is currently running. Please close it before repairing.");
  events_->clear();
  EXPECT_EQ(download::apply_update(events_).error(),
            "The game client is still running. Please close it to finish the update.");
  EXPECT_TRUE(events_->events().empty());
  EXPECT_TRUE(download::has_staged_update());
  auto unchanged = installed;  // the version 1 files and the unlisted one, nothing else
  unchanged["user-notes.txt"] = {{"hash", "e3527bfa995c8d7907a4d926efaa87fc"}, {"size", 10}};
  EXPECT_EQ(files::read_client_files().value(), unchanged);

  stop_client();
  result = download::apply_update(events_);
  ASSERT_TRUE(result) << result.error();
  expect_installed_like_source();
  EXPECT_FALSE(download::has_staged_update());
  EXPECT_FALSE(fs::exists(temp_dir()));
  auto completes = events_->payloads("download-complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0]["files_downloaded"], published().files.size());
  EXPECT_EQ(download::apply_update(events_).error(), "No staged update to apply");
}

TEST_F(Commands, RepairReinstallsOverAnExistingInstall) {
  ASSERT_TRUE(download::start_download(events_));
  write_file(install_dir() / "README.txt", "damaged");
  write_file(install_dir() / "user-notes.txt", "not listed");
  download::STAGED_UPDATE().lock()->emplace();

  auto result = download::repair_client(events_);
  ASSERT_TRUE(result) << result.error();
  expect_installed_like_source();
  EXPECT_FALSE(download::has_staged_update());

  fs::remove_all(install_dir());
  write_file(install_dir(), "a file where the install directory goes");
  EXPECT_EQ(download::repair_client(events_).error(),
            "Failed to delete game files: Not a directory (os error 20)");
}

// An install holding a chain of directories deeper than a desktop's open-file limit, under that
// limit: the clean-up before a download deletes the file at the chain's bottom, and a repair
// deletes the chain with everything else.
TEST_F(Commands, ADeepChainIsCleanedUpAndRepairedUnderTheUsualOpenFileLimit) {
  launcher_test::run_with_open_file_limit(1024, [this] {
    // The child ends without the suite's tear-down: its own server and directories go here.
    struct EndOfChild {
      ~EndOfChild() { TearDownTestSuite(); }
    } end_of_child;
    ASSERT_TRUE(download::start_download(events_));
    launcher_test::make_chain(install_dir(), 2500);
    write_file(install_dir() / "README.txt", "damaged");

    auto updated = download::start_download(events_);
    ASSERT_TRUE(updated) << updated.error();
    for (const auto& file : launcher_test::find_regular_files(install_dir()))
      EXPECT_FALSE(file.starts_with("d/")) << "left: " << file.size() << " bytes of path";
    EXPECT_TRUE(fs::is_directory(install_dir() / "d"));

    auto repaired = download::repair_client(events_);
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(install_dir() / "d")));
    expect_installed_like_source();
  });
}

// A newer staged update replaces the held one without removing its archive; a repair forgets
// it, and a repair whose manifest request then fails leaves the client uninstalled, emits
// nothing and keeps the temporary directory.
TEST_F(Commands, StagedUpdatesAreReplacedAndForgottenButTheirFilesStay) {
  ASSERT_TRUE(download::start_download(events_));
  start_client();
  for (const char* name : {"client.zip", "client-3.zip"}) {
    write_file(source() / "README.txt", fmt::format("built as {}\n", name));
    fs::remove_all(served());
    ASSERT_TRUE(launcher_test::run_content_tool(
        {"build", source().string(), served().string(), "--name", name}));
    auto result = download::start_download(events_);
    ASSERT_TRUE(result) << result.error();
  }
  EXPECT_EQ(events_->payloads("update-staged").size(), 2u);
  {
    auto slot = download::STAGED_UPDATE().lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->archive_path, temp_dir() / "client-3.zip");
    EXPECT_EQ((*slot)->manifest, published());
  }
  EXPECT_TRUE(fs::exists(temp_dir() / "client.zip"));
  EXPECT_TRUE(fs::exists(temp_dir() / "client-3.zip"));

  stop_client();
  fs::remove(served() / "manifest.json");
  events_->clear();
  EXPECT_EQ(download::repair_client(events_).error(),
            "Manifest fetch failed with status: 404 Not Found");
  EXPECT_FALSE(download::has_staged_update());
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_TRUE(fs::exists(temp_dir() / "client.zip"));
  EXPECT_TRUE(fs::exists(temp_dir() / "client-3.zip"));
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(Commands, ManifestFailuresChangeNothing) {
  ASSERT_TRUE(download::start_download(events_));
  fs::rename(served() / "manifest.json", served() / "manifest.old");
  events_->clear();
  EXPECT_EQ(download::start_download(events_).error(),
            "Manifest fetch failed with status: 404 Not Found");
  write_file(served() / "manifest.json", R"({"version": 1, "files": {}})");
  EXPECT_EQ(download::start_download(events_).error(),
            "Failed to parse manifest: error decoding response body");
  EXPECT_TRUE(events_->events().empty());
  expect_installed_like_source();
}

TEST_F(Commands, OverlappingRunsWaitForEachOther) {
  std::vector<launcher_lib::runtime::JoinHandle<std::expected<void, std::string>>> runs;
  for (int i = 0; i < 3; ++i)
    runs.push_back(
        launcher_lib::runtime::spawn([this] { return download::start_download(events_); }));
  for (auto& run : runs) {
    auto result = run.join();
    ASSERT_TRUE(result && *result);
  }
  // One run installed the client; the others, coming after it, found it up to date.
  std::multiset<std::uint64_t> counts;
  for (const auto& complete : events_->payloads("download-complete"))
    counts.insert(complete["files_downloaded"].get<std::uint64_t>());
  EXPECT_EQ(counts, (std::multiset<std::uint64_t>{0, 0, published().files.size()}));
  expect_installed_like_source();
}

// Two launchers on one data directory: their runs follow one another as those of one process
// do, so one installs the client and the other, after it, finds it up to date.
TEST_F(Commands, RunsOfTwoProcessesOnOneDataDirectoryFollowOneAnother) {
  const fs::path outs[] = {root_->path() / "engine-1.out", root_->path() / "engine-2.out"};
  const pid_t engines[] = {start_engine("start_download", outs[0]),
                           start_engine("start_download", outs[1])};
  std::multiset<std::uint64_t> counts;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(launcher_test::wait_process(engines[i]), 0) << read_file(outs[i]);
    const std::string out = read_file(outs[i]);
    EXPECT_TRUE(out.ends_with("\nok\n")) << out;
    for (auto at = out.find("download-complete "); at != std::string::npos;
         at = out.find("download-complete ", at + 1)) {
      auto payload = nlohmann::json::parse(out.substr(at + 18, out.find('\n', at) - at - 18));
      EXPECT_TRUE(payload["success"].get<bool>()) << out;
      counts.insert(payload["files_downloaded"].get<std::uint64_t>());
    }
  }
  EXPECT_EQ(counts, (std::multiset<std::uint64_t>{0, published().files.size()}));
  expect_installed_like_source();
  EXPECT_FALSE(fs::exists(temp_dir()));
  EXPECT_EQ(download::install_lock_file(install_dir()),
            install_dir().parent_path() / "install.lock");
  EXPECT_TRUE(fs::is_regular_file(download::install_lock_file(install_dir())));
}

// While another launcher holds the lock file, a run takes nothing further: no request, no
// event; it goes on once the lock is free.
TEST_F(Commands, ARunWaitsWhileAnotherLauncherHoldsTheInstallLock) {
  fs::create_directories(install_dir().parent_path());
  auto other = std::make_optional(
      launcher_lib::os::FileLock::acquire(download::install_lock_file(install_dir())));
  ASSERT_TRUE(*other);
  auto run = launcher_lib::runtime::spawn([this] { return download::start_download(events_); });
  ASSERT_TRUE(wait_until([] { return download::INSTALL_LOCK().queued() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(run.is_finished());
  EXPECT_TRUE(events_->events().empty());
  EXPECT_FALSE(fs::exists(install_dir()));

  other.reset();
  auto result = run.join();
  ASSERT_TRUE(result && *result);
  expect_installed_like_source();
}

// A file standing at the temporary directory's name is the launcher's to replace: installs and
// repairs go on.
TEST_F(Commands, AFileAtTheTemporaryPathIsReplaced) {
  write_file(temp_dir(), "a file where the temporary directory goes");
  auto installed = download::start_download(events_);
  ASSERT_TRUE(installed) << installed.error();
  expect_installed_like_source();

  write_file(temp_dir(), "a file where the temporary directory goes");
  auto repaired = download::repair_client(events_);
  ASSERT_TRUE(repaired) << repaired.error();
  expect_installed_like_source();
  EXPECT_FALSE(fs::exists(temp_dir()));
}

// An apply asked for while a run holds the install lock waits for that run, the update still
// in its slot. The run installs a newer client and removes the temporary directory, staged
// archive included, so it forgets the update: the apply then finds none and deletes nothing
// of what the run installed. The order is set with the lock's own queue.
TEST_F(Commands, AnApplyQueuedBehindANewerInstallFindsNoUpdateAndDeletesNothing) {
  stage_an_update();
  write_file(source() / "data/new-in-3.dat", "added in version 3");
  publish();

  auto& install = download::INSTALL_LOCK();
  auto held = std::make_optional(install.lock());
  auto run = launcher_lib::runtime::spawn([this] { return download::start_download(events_); });
  ASSERT_TRUE(wait_until([&] { return install.queued() == 2; }));
  auto apply = launcher_lib::runtime::spawn([this] { return download::apply_update(events_); });
  ASSERT_TRUE(wait_until([&] { return install.queued() == 3; }));
  EXPECT_TRUE(download::has_staged_update()) << "the waiting apply has not taken it";
  held.reset();

  auto installed = run.join();
  ASSERT_TRUE(installed && *installed);
  auto applied = apply.join();
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->error(), "No staged update to apply");
  expect_installed_like_source();
  EXPECT_FALSE(download::has_staged_update());
  EXPECT_EQ(events_->payloads("download-complete").size(), 1u) << "the run's only";
}

// A run that fails after its attempts removes the temporary directory too: the staged update
// is forgotten with its archive, and a later apply finds none and touches nothing.
TEST_F(Commands, AFailedRunForgetsTheStagedUpdateWhoseArchiveItRemoved) {
  stage_an_update();
  const auto before = files::read_client_files().value();
  write_file(source() / "data/new-in-3.dat", "added in version 3");
  publish();
  fs::remove(served() / published().archive.name);

  EXPECT_EQ(download::start_download(events_).error(), "Attempt 4: HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(temp_dir()));
  EXPECT_FALSE(download::has_staged_update());
  events_->clear();
  EXPECT_EQ(download::apply_update(events_).error(), "No staged update to apply");
  EXPECT_TRUE(events_->events().empty());
  EXPECT_EQ(files::read_client_files().value(), before);
}

TEST_F(Commands, ReadClientFilesOrdersPathsByBytes) {
  EXPECT_EQ(files::read_client_files().value().dump(), "{}");
  for (const char* path : {"a/b.txt", "a.txt", "B", "a-b"})
    write_file(install_dir() / path, "x");
  EXPECT_EQ(files::read_client_files().value().dump(),
            R"({"B":{"hash":"9dd4e461268c8034f5c8564e155c67a6","size":1},)"
            R"("a-b":{"hash":"9dd4e461268c8034f5c8564e155c67a6","size":1},)"
            R"("a.txt":{"hash":"9dd4e461268c8034f5c8564e155c67a6","size":1},)"
            R"("a/b.txt":{"hash":"9dd4e461268c8034f5c8564e155c67a6","size":1}})");
}

TEST_F(Commands, CleanClient) {
  for (const char* path : {"keep.txt", "sub/drop.txt", "drop.txt"})
    write_file(install_dir() / path, "x");
  auto bad = nlohmann::json::parse(R"({"version": 1, "files": {}})");
  EXPECT_EQ(files::clean_client(bad).error(), "Invalid manifest: missing field `archive`");
  EXPECT_TRUE(fs::exists(install_dir() / "drop.txt"));

  auto manifest = nlohmann::json::parse(R"({"version": 1, "archive": ["c.zip", 1, "h"],
      "files": {"keep.txt": {"size": 1, "hash": "whatever"}}})");
  auto removed = files::clean_client(manifest);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(std::multiset<std::string>(removed->begin(), removed->end()),
            (std::multiset<std::string>{"drop.txt", "sub/drop.txt"}));
  EXPECT_TRUE(fs::exists(install_dir() / "keep.txt"));
  EXPECT_TRUE(fs::is_directory(install_dir() / "sub"));
}

// Each of the engine's commands reaches its body through the dispatcher.
TEST_F(Commands, DispatcherRoutesTheEngineCommands) {
  auto call = [this](std::string name, nlohmann::json args) {
    std::promise<std::pair<bool, nlohmann::json>> answered;
    auto future = answered.get_future();
    launcher_lib::CommandRequest request;
    request.name = std::move(name);
    request.args = std::move(args);
    request.app = events_;
    request.responder = launcher_lib::Responder([&answered](bool ok, nlohmann::json value) {
      answered.set_value({ok, std::move(value)});
    });
    EXPECT_TRUE(launcher_lib::dispatch(std::move(request)));
    return future.get();
  };
  using Answer = std::pair<bool, nlohmann::json>;
  EXPECT_EQ(call("has_staged_update", {{"ignored", 1}}), Answer(true, false));
  EXPECT_EQ(call("read_client_files", nlohmann::json::object()),
            Answer(true, nlohmann::json::object()));
  EXPECT_EQ(call("apply_update", nlohmann::json::object()),
            Answer(false, "No staged update to apply"));
  EXPECT_EQ(call("clean_client", nlohmann::json::object()),
            Answer(false,
                   "invalid args `manifest` for command `clean_client`: command "
                   "clean_client missing required key manifest"));
  EXPECT_EQ(call("clean_client", {{"manifest", nullptr}}),
            Answer(false, "Invalid manifest: invalid type: null, expected struct Manifest"));
  EXPECT_EQ(call("start_game", {{"clientName", "64-bit OpenGL"}}),
            Answer(false, "Client '64-bit OpenGL' not found in config"));
  EXPECT_EQ(call("get_graphics_engine", nlohmann::json::object()), Answer(true, 0));
  EXPECT_EQ(call("start_download", nlohmann::json::object()), Answer(true, nullptr));
  expect_installed_like_source();
  EXPECT_EQ(call("repair_client", nlohmann::json::object()), Answer(true, nullptr));
  expect_installed_like_source();
}

}  // namespace
