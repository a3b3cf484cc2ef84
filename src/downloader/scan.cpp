#include "downloader/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "os/error.h"
#include "os/file.h"
#include "os/walk.h"
#include "runtime/runtime.h"
#include "transfer/stages.h"

namespace launcher_lib::downloader {
namespace {

// Large enough that MD5, not the read calls, sets the pace; small enough that a full set of
// permits holds only a few MB.
constexpr std::size_t kChunkSize = 256 * 1024;

// Reads and digests files one after another on the current thread. The digest context and
// the read buffer are made once and serve every file, so a small file costs its system calls
// and its MD5 and nothing else.
class FileHasher {
 public:
  FileHasher() : buffer_(std::make_unique_for_overwrite<char[]>(kChunkSize)) {}

  // The MD5 of the file `name` opened relative to the directory `dir_fd` (or AT_FDCWD), and
  // its length as the open file's metadata gives it after the read (0 when that fails).
  struct Result {
    std::string hash;
    std::uint64_t size = 0;
  };
  std::expected<Result, std::string> hash(int dir_fd, const char* name) {
    // O_NONBLOCK: a FIFO put in the file's place never keeps the scan waiting.
    auto opened = os::open_at(dir_fd, name, O_RDONLY | O_NONBLOCK);
    if (!opened)
      return std::unexpected(os::error_text(opened.error()));
    const os::Fd file = std::move(*opened);
    digest_.restart();
    bool advised = false;
    for (;;) {
      const ssize_t n = ::read(file.get(), buffer_.get(), kChunkSize);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return std::unexpected(os::error_text(errno));
      }
      if (n == 0)
        break;
      digest_.take(std::string_view(buffer_.get(), static_cast<std::size_t>(n)));
      // Only a file longer than one read is worth the system call.
      if (!advised && static_cast<std::size_t>(n) == kChunkSize) {
        ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        advised = true;
      }
    }
    auto hash = digest_.hex();
    if (!hash)
      return std::unexpected(std::move(hash.error()));
    struct stat st {};
    const std::uint64_t size =
        ::fstat(file.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return Result{std::move(*hash), size};
  }

 private:
  transfer::Md5Digest digest_;
  std::unique_ptr<char[]> buffer_;
};

// The directory a worker last opened a file in, kept open for the files that follow it in the
// listing, so that each file is one openat of its own name.
class DirectoryCache {
 public:
  explicit DirectoryCache(const std::filesystem::path& root) : root_(root.native()) {}

  // The descriptor and the name to open for a walked file: its directory's descriptor and its
  // own name; for the root itself, AT_FDCWD and the root's path.
  std::pair<int, const char*> locate(const os::WalkEntry& entry) {
    if (entry.depth == 0)
      return {AT_FDCWD, root_.c_str()};
    const std::string& relative = entry.relative;
    const auto slash = relative.rfind('/');
    const std::string_view dir = slash == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(relative).substr(0, slash);
    const char* name = relative.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (!open_ || dir != dir_) {
      dir_.assign(dir);
      const std::string path = dir.empty() ? root_ : root_ + "/" + dir_;
      dir_fd_ = os::open(path, O_RDONLY | O_DIRECTORY).value_or(os::Fd());
      open_ = true;
    }
    return {dir_fd_.get(), name};  // a directory that did not open fails the file's openat
  }

 private:
  const std::string& root_;
  bool open_ = false;
  std::string dir_;
  os::Fd dir_fd_;
};

using ScannedFile = std::optional<std::pair<std::string, ManifestEntry>>;

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The per-file task: hash, then measure (links followed). Nothing when the file cannot be read.
// A file that `written` holds unchanged is only measured.
ScannedFile scan_one(const os::WalkEntry& entry, FileHasher& hasher, DirectoryCache& dirs,
                     const WrittenDigests* written) {
  const auto [dir_fd, name] = dirs.locate(entry);
  if (written != nullptr) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
      if (const std::string* hash = written->find(st))
        return std::pair{relative_path_text(entry),
                         ManifestEntry{static_cast<std::uint64_t>(st.st_size), *hash}};
    }
  }
  auto hashed = hasher.hash(dir_fd, name);
  if (!hashed)
    return std::nullopt;
  return std::pair{os::relative_path_text(entry),
                   ManifestEntry{hashed->size, std::move(hashed->hash)}};
}

}  // namespace

void WrittenDigests::add(const struct stat& st, std::string hash) {
  files_.insert_or_assign(Key{st.st_dev, st.st_ino},
                          Written{st.st_size, st.st_mtim, st.st_ctim, std::move(hash)});
}

const std::string* WrittenDigests::find(const struct stat& st) const {
  const auto found = files_.find(Key{st.st_dev, st.st_ino});
  if (found == files_.end())
    return nullptr;
  const Written& w = found->second;
  if (w.size != st.st_size || !same_time(w.modified, st.st_mtim) ||
      !same_time(w.changed, st.st_ctim))
    return nullptr;
  return &w.hash;
}

std::size_t WrittenDigests::KeyHash::operator()(const Key& key) const {
  return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(key.inode) * 0x9E3779B97F4A7C15u ^
                                    static_cast<std::uint64_t>(key.device));
}

std::expected<std::string, std::string> hash_file(const std::filesystem::path& path) {
  return runtime::blocking([path]() -> std::expected<std::string, std::string> {
    FileHasher hasher;
    auto hashed = hasher.hash(AT_FDCWD, path.c_str());
    if (!hashed)
      return std::unexpected(std::move(hashed.error()));
    return std::move(hashed->hash);
  });
}

LocalFileMap read_local_files(const std::filesystem::path& dir, std::stop_token stop,
                              const WrittenDigests* written) {
  LocalFileMap map;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return map;

  // The whole listing comes first, so hashing never races the walk for the same directory.
  std::vector<os::WalkEntry> files;
  os::DirectoryWalk walk(dir, /*with_paths=*/false);
  while (auto entry = walk.next()) {
    if (stop.stop_requested())
      return map;
    if (entry->type == os::EntryType::RegularFile)
      files.push_back(std::move(*entry));
  }

  // The per-file tasks are taken in listing order by up to kScanPermits workers on the
  // blocking pool, each holding one permit for as long as it runs: at most that many files
  // are in progress, and a file costs no job, thread or wake-up of its own. Each result goes
  // to the file's own slot; they are collected in listing order, so a later duplicate path
  // wins. A file whose task throws is left out, and its worker goes on with the next file.
  std::vector<ScannedFile> results(files.size());
  std::atomic<std::size_t> next{0};
  runtime::Semaphore permits(kScanPermits);
  auto work = [&] {
    auto permit = permits.acquire();
    FileHasher hasher;
    DirectoryCache dirs(dir);
    for (std::size_t i = next++; i < files.size() && !stop.stop_requested(); i = next++) {
      try {
        results[i] = scan_one(files[i], hasher, dirs, written);
      } catch (...) {
      }
    }
  };
  const std::size_t workers = std::min(kScanPermits, files.size());
  std::vector<runtime::JoinHandle<void>> handles;
  handles.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w)
    handles.push_back(runtime::spawn_blocking(work));
  // Every worker has ended (or was dropped unrun) before the shared state above goes.
  for (auto& handle : handles)
    (void)handle.join();

  map.reserve(files.size());
  for (auto& result : results) {
    if (result)
      map.insert_or_assign(std::move(result->first), std::move(result->second));
  }
  return map;
}

}  // namespace launcher_lib::downloader
