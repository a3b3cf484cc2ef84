// Real directory trees for the file-handling suites: a self-removing temporary directory,
// file makers and readers, reference digests from the system's `md5sum`, and a way to run a
// scenario with an ordinary user's permissions.
#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_test {

// A fresh directory under the system's temporary directory, removed with everything in it
// (permissions restored first) when the object goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, making missing parent directories.
void write_file(const std::filesystem::path& path, std::string_view content);

// The whole content of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// MD5 of the file at `path` as `md5sum` prints it.
std::string md5sum_of(const std::filesystem::path& path);

// Every regular file below `root` (links not followed) in the order `find` lists them, each
// as its path relative to `root`, raw bytes.
std::vector<std::string> find_regular_files(const std::filesystem::path& root);

// Restores owner rwx on every directory and owner rw on every file below `root`.
void restore_permissions(const std::filesystem::path& root);

// True when this process's permission bits apply to it, or it can give up root in a child.
bool can_run_unprivileged();

// Runs `scenario` in a child copy of the test binary whose user is "nobody" when the test runs
// as root (permission bits do not stop root), else as the current user, and expects the child
// to finish without a failed assertion. Call it from a TEST body only.
void run_unprivileged(const std::function<void()>& scenario);

// Runs `scenario` in a child copy of the test binary whose open-file limit (RLIMIT_NOFILE, soft
// and hard) is `limit`, as run_unprivileged does; the test's own process keeps its limit.
void run_with_open_file_limit(rlim_t limit, const std::function<void()>& scenario);

// A chain of `depth` directories named "d" below the directory `root`, with the file
// "bottom.txt" (holding "bottom") in the last one and, with `side_files`, a file "f" and an
// empty directory "e" beside each "d". Made through descriptors, since the chain's path is
// longer than the system takes in one call. `remove_chain` takes the chain away with `rm -rf`.
void make_chain(const std::filesystem::path& root, int depth, bool side_files = false);
void remove_chain(const std::filesystem::path& root);

// The relative path of the chain's bottom file: "d/" `depth` times, then "bottom.txt".
std::string chain_bottom(int depth);

}  // namespace launcher_test
