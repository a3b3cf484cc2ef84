// The file calls every module shares, on real files and pipes: write-all through a pipe that
// takes little at a time while signals interrupt the writer, atomic replace on success and on
// failure, whole-file reads, the private temporary file's life, and the lock file between
// processes.
#include "os/file.h"
#include "os/file_lock.h"
#include "os/make_dirs.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "os/error.h"
#include "support/engine_env.h"
#include "support/file_tree.h"

namespace {

namespace fs = std::filesystem;
namespace os = launcher_lib::os;
using launcher_test::read_file;
using launcher_test::TempDir;
using launcher_test::write_file;

// The action of one signal for the length of a scope; the earlier action is put back at its
// end, also when an assertion leaves the test early.
class ScopedSignalAction {
 public:
  ScopedSignalAction(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    set_ = ::sigaction(signal, &action, &previous_) == 0;
  }
  ScopedSignalAction(const ScopedSignalAction&) = delete;
  ScopedSignalAction& operator=(const ScopedSignalAction&) = delete;
  ~ScopedSignalAction() {
    if (set_)
      ::sigaction(signal_, &previous_, nullptr);
  }
  bool set() const { return set_; }

 private:
  int signal_;
  struct sigaction previous_ {};
  bool set_ = false;
};

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// A pipe of one page forces many short writes; SIGUSR1 without SA_RESTART, sent to the writer
// over and over, makes a blocked write return early (short) or fail with EINTR.
TEST(WriteAll, ShortWritesAndInterruptsLoseNothing) {
  const ScopedSignalAction interrupting(SIGUSR1, [](int) {});
  ASSERT_TRUE(interrupting.set());

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  os::Fd read_end(fds[0]), write_end(fds[1]);
  ASSERT_GT(::fcntl(write_end.get(), F_SETPIPE_SZ, 4096), 0);

  const std::string data = pattern(1 << 20);
  std::optional<std::expected<void, os::Errno>> result;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    result = os::write_all(write_end.get(), data);
    (void)write_end.close();
    done = true;
  });
  const pthread_t writer_handle = writer.native_handle();
  std::thread interrupter([&] {
    while (!done) {
      ::pthread_kill(writer_handle, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::string received;
  char buffer[1000];  // smaller than the pipe: the writer keeps finding it nearly full
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR)
      continue;
    ASSERT_GT(n, 0) << os::error_text(errno);
    received.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  interrupter.join();

  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(WriteAll, FailureIsTheErrno) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  os::Fd read_end(fds[0]), write_end(fds[1]);
  ASSERT_TRUE(read_end.close());
  // SIGPIPE ignored for this call, as the launcher runs: the write fails with EPIPE instead.
  const auto written = [&] {
    const ScopedSignalAction ignoring(SIGPIPE, SIG_IGN);
    EXPECT_TRUE(ignoring.set());
    return os::write_all(write_end.get(), "x");
  }();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EPIPE);
  EXPECT_EQ(os::error_text(written.error()), "Broken pipe (os error 32)");
}

// What stands at the name before the replace, what the replace gives, and what is left.
struct ReplaceCase {
  const char* label;
  std::function<void(const fs::path& dir)> before;
  bool succeeds;
  std::function<void(const fs::path& dir)> check;
};

TEST(ReplaceFile, LeavesTheNewFileOrTheOldOneAndNoTemporary) {
  const std::string content = pattern(100'000);
  const ReplaceCase cases[] = {
      {"no file yet", [](const fs::path&) {}, true,
       [&](const fs::path& dir) { EXPECT_TRUE(read_file(dir / "settings.json") == content); }},
      {"an older file", [](const fs::path& dir) { write_file(dir / "settings.json", "old"); }, true,
       [&](const fs::path& dir) { EXPECT_TRUE(read_file(dir / "settings.json") == content); }},
      {"a link: replaced, its target untouched",
       [](const fs::path& dir) {
         write_file(dir / "target", "theirs");
         fs::create_symlink("target", dir / "settings.json");
       },
       true,
       [&](const fs::path& dir) {
         EXPECT_FALSE(fs::is_symlink(dir / "settings.json"));
         EXPECT_TRUE(read_file(dir / "settings.json") == content);
         EXPECT_EQ(read_file(dir / "target"), "theirs");
       }},
      {"a directory: the rename fails, the directory stays",
       [](const fs::path& dir) { write_file(dir / "settings.json" / "inner", "kept"); }, false,
       [](const fs::path& dir) { EXPECT_EQ(read_file(dir / "settings.json" / "inner"), "kept"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    c.before(temp.path());
    auto dir = os::open(temp.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir);
    const auto replaced = os::replace_file(dir->get(), "settings.json", content);
    EXPECT_EQ(replaced.has_value(), c.succeeds);
    c.check(temp.path());
    for (const auto& entry : fs::directory_iterator(temp.path()))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST(ReadFile, WholeContentOrTheErrno) {
  TempDir temp;
  const std::string large = pattern(300'000);  // many reads and several growths of the text
  write_file(temp.path() / "large", large);
  write_file(temp.path() / "empty", "");
  fs::create_directory(temp.path() / "dir");

  const auto read_large = os::read_file(temp.path() / "large");
  ASSERT_TRUE(read_large);
  EXPECT_TRUE(*read_large == large);
  EXPECT_EQ(os::read_file(temp.path() / "empty"), std::string());

  const struct {
    const char* name;
    os::Errno error;
  } failures[] = {{"missing", ENOENT}, {"dir", EISDIR}};
  for (const auto& f : failures) {
    const auto read = os::read_file(temp.path() / f.name);
    ASSERT_FALSE(read) << f.name;
    EXPECT_EQ(read.error(), f.error) << f.name;
  }
}

// A read blocked on an empty pipe, interrupted by signals (no SA_RESTART) before the data
// comes, still returns the data; pread reads at its offset; a failure is the errno.
TEST(ReadSome, RetriesInterruptsAndReportsTheErrno) {
  const ScopedSignalAction interrupting(SIGUSR1, [](int) {});
  ASSERT_TRUE(interrupting.set());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  os::Fd read_end(fds[0]), write_end(fds[1]);
  std::optional<std::expected<std::size_t, os::Errno>> got;
  char buffer[16] = {};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    got = os::read_some(read_end.get(), buffer, sizeof buffer);
    done = true;
  });
  const pthread_t reader_handle = reader.native_handle();
  for (int i = 0; i < 50 && !done; ++i) {
    ::pthread_kill(reader_handle, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(os::write_all(write_end.get(), "hello"));
  reader.join();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(std::string_view(buffer, **got), "hello");
  ASSERT_TRUE(write_end.close());
  EXPECT_EQ(os::read_some(read_end.get(), buffer, sizeof buffer), 0u);

  TempDir temp;
  write_file(temp.path() / "f", "0123456789");
  auto file = os::open(temp.path() / "f", O_RDONLY);
  ASSERT_TRUE(file);
  EXPECT_EQ(os::pread_some(file->get(), buffer, 4, 6), 4u);
  EXPECT_EQ(std::string_view(buffer, 4), "6789");
  EXPECT_EQ(os::pread_some(file->get(), buffer, 4, 10), 0u);
  EXPECT_EQ(os::read_some(file->get(), buffer, 3), 3u) << "pread left the position at 0";
  EXPECT_EQ(std::string_view(buffer, 3), "012");

  auto dir = os::open(temp.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  EXPECT_EQ(os::read_some(dir->get(), buffer, 4), std::unexpected(EISDIR));
  EXPECT_EQ(os::pread_some(-1, buffer, 4, 0), std::unexpected(EBADF));
}

TEST(TempFile, PrivateAndRemovedOnceByItsLastOwner) {
  TempDir temp;
  fs::path path;
  {
    auto made = os::TempFile::create(temp.path(), "update-", ".deb");
    ASSERT_TRUE(made);
    path = made->path();
    EXPECT_EQ(path.parent_path(), temp.path());
    EXPECT_TRUE(path.filename().string().starts_with("update-"));
    EXPECT_TRUE(path.filename().string().ends_with(".deb"));
    EXPECT_EQ(path.filename().string().size(), std::string("update-XXXXXX.deb").size());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(os::write_all(made->fd().get(), "body"));
    ASSERT_TRUE(made->fd().close());

    os::TempFile moved = std::move(*made);
    made = std::unexpected(0);  // the moved-from object goes first and must leave the file
    EXPECT_EQ(read_file(path), "body");
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
}

// Whether another process (flock(1)) finds the lock file free.
bool free_for_another_process(const fs::path& path) {
  return launcher_test::wait_process(
             launcher_test::start_process({"/usr/bin/flock", "-n", path.string(), "true"})) == 0;
}

// The lock keeps other processes out until it goes; a program started while it is held does not
// keep it; it is made private; nothing standing at its name makes it wait.
TEST(FileLock, HeldUntilItGoesAndNeverInherited) {
  TempDir temp;
  const fs::path path = temp.path() / "install.lock";
  auto held = std::make_optional(os::FileLock::acquire(path));
  ASSERT_TRUE(*held);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(free_for_another_process(path));

  const pid_t started = launcher_test::start_process(std::vector<std::string>{"/bin/sleep", "60"});
  held.reset();
  EXPECT_TRUE(free_for_another_process(path)) << "the started program kept the lock";
  launcher_test::stop_process(started);

  // A second open in this process is another holder too, and waits for the first.
  auto first = std::make_optional(os::FileLock::acquire(path));
  ASSERT_TRUE(*first);
  auto second = std::async(std::launch::async, [&] { return os::FileLock::acquire(path); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  first.reset();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(second.get());

  const fs::path fifo = temp.path() / "fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto on_fifo = std::async(std::launch::async, [&] { return os::FileLock::acquire(fifo); });
  EXPECT_EQ(on_fifo.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(os::FileLock::acquire(temp.path()).error(), EISDIR);
}

TEST(MakeDirs, MakesWhatIsMissingAndNamesWhereItFailed) {
  TempDir tmp;
  const fs::path deep = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(os::make_dirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(os::make_dirs(deep));  // already there

  write_file(tmp.path() / "file", "kept");
  auto below_file = os::make_dirs(tmp.path() / "file" / "x");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().at, tmp.path() / "file");
  EXPECT_EQ(below_file.error().error, EEXIST);
  auto at_file = os::make_dirs(tmp.path() / "file");
  ASSERT_FALSE(at_file);
  EXPECT_EQ(at_file.error().error, EEXIST);
  EXPECT_EQ(read_file(tmp.path() / "file"), "kept");

  // A link to a directory counts as one on the way, and for the directory itself unless the
  // caller owns the name.
  fs::create_directory_symlink(deep, tmp.path() / "link");
  EXPECT_TRUE(os::make_dirs(tmp.path() / "link" / "d"));
  EXPECT_TRUE(fs::is_directory(deep / "d"));
  EXPECT_TRUE(os::make_dirs(tmp.path() / "link"));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "link"));
}

TEST(MakeDirs, ReplacesWhatStandsAtItsOwnName) {
  TempDir tmp;
  const fs::path target = tmp.path() / "target";
  fs::create_directory(target);
  write_file(tmp.path() / "file", "x");
  fs::create_directory_symlink(target, tmp.path() / "link");
  for (const char* name : {"file", "link"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(os::make_dirs(tmp.path() / name, {.replace_non_directory = true}));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp.path() / name)));
  }
  EXPECT_TRUE(fs::is_directory(target));  // a replaced link's target stays
  // An ancestor is never replaced.
  write_file(tmp.path() / "ancestor", "x");
  auto failed = os::make_dirs(tmp.path() / "ancestor" / "x", {.replace_non_directory = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().at, tmp.path() / "ancestor");
  EXPECT_EQ(read_file(tmp.path() / "ancestor"), "x");
}

TEST(OpenOrMakeDirAt, MakesAMissingOneAndNeverFollowsALink) {
  TempDir tmp;
  const auto root = os::open(tmp.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(root);
  const mode_t old_mask = ::umask(022);
  auto made = os::open_or_make_dir_at(root->get(), "new", 0750);
  ::umask(old_mask);
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(os::open_or_make_dir_at(root->get(), "new", 0750));

  fs::create_directory_symlink(tmp.path() / "new", tmp.path() / "link");
  write_file(tmp.path() / "file", "x");
  for (const char* name : {"link", "file"}) {
    auto opened = os::open_or_make_dir_at(root->get(), name, 0750);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), ENOTDIR) << name;
  }
}

TEST(DirectoryMaker, MakesBelowTheRootWithoutFollowingLinks) {
  TempDir tmp;
  const fs::path root = tmp.path() / "missing" / "root";
  os::DirectoryMaker maker(root);
  using Steps = std::vector<std::string_view>;
  ASSERT_TRUE(maker.open(Steps{"a", "b"}));
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  // ".." climbs, but never above the root, and the directories it leaves are still made.
  ASSERT_TRUE(maker.open(Steps{"..", "c", "..", "d"}));
  EXPECT_TRUE(fs::is_directory(root / "c"));
  EXPECT_TRUE(fs::is_directory(root / "d"));

  fs::create_directory(tmp.path() / "outside");
  fs::create_directory_symlink(tmp.path() / "outside", root / "link");
  write_file(root / "file", "x");
  const std::pair<Steps, os::Errno> refused[] = {
      {{"link"}, ELOOP},
      {{"link", "x"}, ELOOP},
      {{"file"}, EEXIST},
      {{"file", "x"}, ENOTDIR},
  };
  for (const auto& [steps, error] : refused) {
    auto opened = maker.open(steps);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), error) << steps.front() << " " << steps.size();
  }
  EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));

  // A chain deeper than the descriptors it keeps: coming back to a level it let go of steps
  // down to it again.
  ASSERT_TRUE(maker.open(Steps(100, "n")));
  Steps shallower(50, "n");
  shallower.push_back("end");
  auto end = maker.open(shallower);
  ASSERT_TRUE(end);
  fs::path expected = root;
  for (std::size_t i = 0; i < 50; ++i)
    expected /= "n";
  struct stat by_fd {
  }, by_path{};
  ASSERT_EQ(::fstat(*end, &by_fd), 0);
  ASSERT_EQ(::stat((expected / "end").c_str(), &by_path), 0);
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
}

}  // namespace
