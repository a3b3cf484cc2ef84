/*
 * File-system helpers for tests that work on real directory trees. Most of them use
 * std::filesystem or POSIX calls directly. Digests and file listings come from running md5sum and
 * find through popen, with paths single-quoted for the shell. Deep directory chains are made with
 * descriptors relative to each parent, so no single call gets the full path. Scenarios that need
 * less privilege or a lower open-file limit run in a forked copy of the test binary through a
 * gtest death test. The child's assertion failures are collected there and turned into its exit
 * code.
 */
#include "support/file_tree.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace launcher_test {
namespace {

// The user and group id that drop_root switches to.
constexpr uid_t kNobody = 65534;

// Each embedded quote closes the quoting, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    throw std::runtime_error("cannot run " + command);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  // A nonzero exit status throws, and the output read so far is discarded.
  if (::pclose(pipe) != 0)
    throw std::runtime_error("command failed: " + command);
  return out;
}

bool drop_root() {
  // Groups and gid are changed first, because once the uid is no longer root the process may not
  // change them.
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "launcher-test-XXXXXX").string();
  // mkdtemp writes the random suffix into the string's own buffer.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Permissions are restored first so that remove_all can open and clear directories a test made
  // unreadable or unwritable. Errors are ignored.
  restore_permissions(path_);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string md5sum_of(const fs::path& path) {
  // "-" as input keeps md5sum from escaping unusual names in its output.
  return run_capture("md5sum - < " + shell_quote(path.native())).substr(0, 32);
}

std::vector<std::string> find_regular_files(const fs::path& root) {
  const std::string out =
      run_capture("cd " + shell_quote(root.native()) + " && find . -mindepth 1 -type f -print0");
  std::vector<std::string> files;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\0', start);
    // Example: "./a/b\0" gives start 0 and end 5, so substr(2, 3) is "a/b".
    files.push_back(out.substr(start + 2, end - start - 2));  // drop "./"
    start = end + 1;
  }
  return files;
}

void make_chain(const fs::path& root, int depth, bool side_files) {
  // A failed ASSERT returns from this void function at once. Because each parent descriptor is
  // closed as soon as the next one is opened, only about two are open at a time.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    if (side_files) {
      const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      ::close(file);
      ASSERT_EQ(::mkdirat(fd, "e", 0755), 0);
    }
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "bottom", 6), 6);
  ::close(file);
  ::close(fd);
}

void remove_chain(const fs::path& root) {
  // "--" keeps rm from reading the quoted path as an option.
  EXPECT_EQ(std::system(("rm -rf -- " + shell_quote((root / "d").native())).c_str()), 0);
}

std::string chain_bottom(int depth) {
  std::string path;
  for (int i = 0; i < depth; ++i)
    path += "d/";
  // Example: depth 2 gives "d/d/bottom.txt".
  return path + "bottom.txt";
}

void restore_permissions(const fs::path& root) {
  std::error_code ec;
  // symlink_status does not follow links, so a root that is a symlink or not a directory is left
  // alone.
  if (!fs::is_directory(fs::symlink_status(root, ec)))
    return;
  // The root is fixed first so the iterator can list it. Each directory is likewise fixed when it
  // is visited, before the iterator goes into it.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Entries that are symlinks are neither followed nor changed.
    const auto status = it->symlink_status(ec);
    if (fs::is_directory(status))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    else if (fs::is_regular_file(status))
      fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::add, ec);
  }
}

bool can_run_unprivileged() {
  if (::geteuid() != 0)
    return true;
  // Giving up root is tried in a throwaway child, so the test process keeps its own ids.
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(drop_root() ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

namespace {

// Runs `scenario` in a child copy of the test binary once `prepare` has set the child up, and
// expects the child to finish without a failed assertion.
void run_in_child(const std::function<void()>& prepare, const std::function<void()>& scenario) {
  // The threadsafe style runs the child as a fresh copy of the test binary rather than a plain
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any stderr. Only an exit code of 0 passes.
  EXPECT_EXIT(
      {
        prepare();
        // The child's failures are collected and written to stderr, which the parent shows.
        ::testing::TestPartResultArray failures;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
          scenario();
        }
        for (int i = 0; i < failures.size(); ++i) {
          const auto& f = failures.GetTestPartResult(i);
          // A null file name is printed as "?".
          std::fprintf(stderr, "%s:%d: %s\n", f.file_name() ? f.file_name() : "?", f.line_number(),
                       f.message());
        }
        std::_Exit(failures.size() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

void run_unprivileged(const std::function<void()>& scenario) {
  run_in_child(
      [] {
        // When not running as root, the child runs as the current user. Exit code 2 marks a setup
        // failure, as opposed to a failed assertion (1).
        if (::geteuid() == 0 && !drop_root()) {
          std::fputs("cannot become nobody\n", stderr);
          std::_Exit(2);
        }
      },
      scenario);
}

void run_with_open_file_limit(rlim_t limit, const std::function<void()>& scenario) {
  run_in_child(
      [limit] {
        // The soft and hard limits are both set, so the scenario cannot raise the limit again.
        const rlimit lowered{limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
          std::fputs("cannot lower the open-file limit\n", stderr);
          std::_Exit(2);
        }
      },
      scenario);
}

}  // namespace launcher_test
