#include "downloader/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "downloader/scan_queue.h"
#include "os/error.h"
#include "os/file.h"
#include "os/process.h"
#include "os/walk.h"
#include "runtime/runtime.h"
#include "transfer/stages.h"

namespace launcher_lib::downloader {
namespace {

// Small enough that the kernel's copy and the MD5 pass over it stay in the core's own cache,
// and that a full set of permits holds only a few MB; large enough that the read calls cost
// nothing beside the MD5 (at 16 KiB and below they show).
constexpr std::size_t kChunkSize = 64 * 1024;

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
      const auto n = os::read_some(file.get(), buffer_.get(), kChunkSize);
      if (!n)
        return std::unexpected(os::error_text(n.error()));
      if (*n == 0)
        break;
      digest_.take(std::string_view(buffer_.get(), *n));
      // Only a file longer than one read is worth the system call.
      if (!advised && *n == kChunkSize) {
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

// The directory a reader last opened a file in, kept open for the files that follow it in the
// listing, so that each file is one openat of its own name.
class DirectoryCache {
 public:
  explicit DirectoryCache(const std::filesystem::path& root) : root_(root.native()) {}

  // The descriptor and the name to open for a listed file: its directory's descriptor and its
  // own name; for the root itself, AT_FDCWD and the root's path.
  std::pair<int, const char*> locate(bool is_root, const std::string& relative) {
    if (is_root)
      return {AT_FDCWD, root_.c_str()};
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

// The per-file task: hash, then measure (links followed); nothing when the file cannot be read.
// A file that `written` holds unchanged is only measured.
std::optional<ManifestEntry> entry_of(const ScanSlot& slot, FileHasher& hasher,
                                      DirectoryCache& dirs, const WrittenDigests* written) {
  const auto [dir_fd, name] = dirs.locate(slot.is_root, slot.relative);
  if (written != nullptr) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
      if (const std::string* hash = written->find(st))
        return ManifestEntry{static_cast<std::uint64_t>(st.st_size), *hash};
    }
  }
  auto hashed = hasher.hash(dir_fd, name);
  if (!hashed)
    return std::nullopt;
  return ManifestEntry{hashed->size, std::move(hashed->hash)};
}

// Fills in the slot's result and turns its path into the map key.
void scan_one(ScanSlot& slot, FileHasher& hasher, DirectoryCache& dirs,
              const WrittenDigests* written) {
  slot.result = entry_of(slot, hasher, dirs, written);
  if (slot.result)
    slot.relative = os::relative_path_text(std::move(slot.relative));
}

// The readers of one scan: jobs on the blocking pool, each taking slots from the queue until
// the listing is exhausted, each holding one of `kScanPermits` permits and one file at a time.
// There are as many as there are CPUs to begin with. A reader blocked in the file system (a
// slow or remote disk, a file held by a watcher) holds up no CPU, so when no slot was claimed
// for a while although some are waiting, more readers are started, up to the permits.
class Readers {
 public:
  Readers(ScanQueue& queue, const std::filesystem::path& dir, std::stop_token stop,
          const WrittenDigests* written)
      : queue_(queue), dir_(dir), stop_(std::move(stop)), written_(written) {
    handles_.reserve(kScanPermits);
    try {
      add(std::min(os::usable_cpus(), kScanPermits));
    } catch (...) {
      end();
      throw;
    }
  }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  // Every reader has ended (or was dropped unrun) before the queue they read goes.
  ~Readers() { end(); }

  // Starts more readers when the claims have not moved for kStall while slots wait.
  void keep_up() {
    const auto now = std::chrono::steady_clock::now();
    const std::size_t claimed = queue_.claimed();
    if (claimed != last_claimed_ || claimed >= queue_.published()) {
      last_claimed_ = claimed;
      last_move_ = now;
      return;
    }
    if (now - last_move_ >= kStall && !stopped()) {
      add(std::min(handles_.size(), kScanPermits - handles_.size()));
      last_move_ = now;
    }
  }

  // True once every reader has ended (none may be left to complete a claimed slot).
  bool all_ended() const {
    return std::ranges::all_of(handles_, [](const auto& handle) { return handle.is_finished(); });
  }

  // Reads the slots no reader is left to claim, on this thread.
  void read_rest() { read(); }

  // Ends the listing, lets every reader go without reading further files and waits for them.
  // Idempotent.
  void end() {
    abandoned_.store(true, std::memory_order_relaxed);
    queue_.finish();
    for (auto& handle : handles_)
      (void)handle.join();
    handles_.clear();
  }

 private:
  static constexpr auto kStall = std::chrono::milliseconds(10);

  bool stopped() const {
    return stop_.stop_requested() || abandoned_.load(std::memory_order_relaxed);
  }

  void add(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      handles_.push_back(runtime::spawn_blocking([this] {
        auto permit = permits_.acquire();
        read();
      }));
    }
  }

  // Claims and reads slots until none is left; once stopped, completes them without reading.
  void read() {
    FileHasher hasher;
    DirectoryCache dirs(dir_);
    ScanQueue::Cursor cursor;
    while (auto claimed = queue_.claim(cursor)) {
      auto& [index, slot] = *claimed;
      if (!stopped()) {
        try {
          scan_one(*slot, hasher, dirs, written_);
        } catch (...) {
          slot->result.reset();  // left out, like a file that cannot be read
        }
      }
      queue_.complete(index, *slot);
    }
  }

  ScanQueue& queue_;
  const std::filesystem::path& dir_;
  std::stop_token stop_;
  const WrittenDigests* written_;
  runtime::Semaphore permits_{kScanPermits};
  std::atomic<bool> abandoned_{false};
  std::vector<runtime::JoinHandle<void>> handles_;
  std::size_t last_claimed_ = 0;
  std::chrono::steady_clock::time_point last_move_ = std::chrono::steady_clock::now();
};

}  // namespace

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

  // This thread walks while the readers hash what it has listed so far; once the walk is over
  // it fills the map in listing order (so a later duplicate path wins) as the files are done.
  // `readers` ends the listing and waits for every reader when it goes, before `queue` does.
  ScanQueue queue;
  Readers readers(queue, dir, stop, written);

  os::DirectoryWalk walk(dir, {.with_paths = false});
  std::size_t listed = 0;
  while (auto entry = walk.next()) {
    if (stop.stop_requested())
      return map;
    if (entry->type != os::EntryType::RegularFile)
      continue;
    ScanSlot& slot = queue.append();
    slot.relative = std::move(entry->relative);
    slot.is_root = entry->depth == 0;
    queue.publish();
    if (++listed % 1024 == 0)
      readers.keep_up();
  }
  queue.finish();

  const std::size_t total = queue.size();
  map.reserve(total);
  ScanQueue::Cursor cursor;
  ScanQueue::Cursor ahead_cursor;
  for (std::size_t i = 0; i < total; ++i) {
    ScanSlot& slot = queue.at(i, cursor);
    while (!slot.done.load(std::memory_order_acquire)) {
      if (stop.stop_requested())
        return map;
      // Waits on a slot a little ahead while that one is not done, so that this thread, once
      // it has caught up, is not woken once per file; the time-out lets it start readers.
      std::size_t target = std::min(i + kScanPermits, total - 1);
      ScanSlot* waited = &queue.at(target, ahead_cursor);
      if (waited->done.load(std::memory_order_acquire)) {
        target = i;
        waited = &slot;
      }
      if (queue.wait_done(target, *waited, std::chrono::milliseconds(2)))
        continue;
      readers.keep_up();
      if (readers.all_ended())
        readers.read_rest();  // readers that never ran leave their share unclaimed
    }
    if (slot.result)
      map.insert_or_assign(std::move(slot.relative), std::move(*slot.result));
  }
  return map;
}

}  // namespace launcher_lib::downloader
