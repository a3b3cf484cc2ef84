#include "downloader/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

// One regular file of the listing and, once a reader is done with it, what it found.
struct ScanSlot {
  std::string relative;                 // as walked; the map key once the file is scanned
  bool is_root = false;                 // the root itself is the file
  std::optional<ManifestEntry> result;  // nothing when the file could not be read
  std::atomic<bool> done{false};
};

// The listing of one scan, shared between the thread that walks and the readers. The walking
// thread appends slots and publishes them; each published slot is claimed by exactly one reader
// (by its place in the listing), which fills in the result and marks the slot done. Slots live
// in blocks chained in listing order and never move, so a reader holds on to one while the
// listing grows.
class ScanQueue {
  struct Block {
    Block(std::size_t base, std::size_t capacity)
        : base(base), capacity(capacity), slots(std::make_unique<ScanSlot[]>(capacity)) {}
    std::size_t base;
    std::size_t capacity;
    std::unique_ptr<ScanSlot[]> slots;
    std::atomic<Block*> next{nullptr};
  };

 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Where a thread is in the chain of blocks; each thread moves its own forward only.
  struct Cursor {
    Block* block = nullptr;
  };

  ScanQueue() = default;
  ScanQueue(const ScanQueue&) = delete;
  ScanQueue& operator=(const ScanQueue&) = delete;

  // The walking thread's side. `append` gives the next slot, which readers see once it is
  // published; `publish` is cheap enough to call after every slot; `finish` ends the listing.
  ScanSlot& append() {
    if (tail_ == nullptr || appended_ == tail_->base + tail_->capacity) {
      const std::size_t capacity =
          tail_ == nullptr ? kFirstBlock : std::min(tail_->capacity * 2, kLargestBlock);
      blocks_.push_back(std::make_unique<Block>(appended_, capacity));
      Block* block = blocks_.back().get();
      if (tail_ == nullptr)
        head_.store(block, std::memory_order_release);
      else
        tail_->next.store(block, std::memory_order_release);
      tail_ = block;
    }
    return tail_->slots[appended_++ - tail_->base];
  }
  void publish() {
    // In batches: readers are woken once per batch rather than once per file, and the count's
    // cache line does not bounce between the walker and the readers at every file.
    if (appended_ - published_.load(std::memory_order_relaxed) >= kBatch)
      release(appended_);
  }
  void finish() {
    release(appended_);
    std::lock_guard lock(mutex_);
    finished_ = true;
    more_.notify_all();
  }
  std::size_t size() const { return appended_; }  // the walking thread's own view

  // A reader's side. Claims the next published slot, waiting while there is none; nothing once
  // the listing is finished and every slot is claimed. The claimer must `complete` the slot.
  std::optional<std::pair<std::size_t, ScanSlot*>> claim(Cursor& cursor) {
    std::size_t index = next_.load(std::memory_order_relaxed);
    for (;;) {
      if (index < published_.load(std::memory_order_acquire)) {
        if (next_.compare_exchange_weak(index, index + 1, std::memory_order_relaxed))
          return std::pair{index, &at(index, cursor)};
        continue;  // another reader took it; `index` is the next one now
      }
      std::unique_lock lock(mutex_);
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      more_.wait(lock, [&] {
        index = next_.load(std::memory_order_relaxed);
        return index < published_.load(std::memory_order_seq_cst) || finished_;
      });
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
      if (index >= published_.load(std::memory_order_acquire))
        return std::nullopt;  // finished, and nothing left to claim
    }
  }
  void complete(std::size_t index, ScanSlot& slot) {
    slot.done.store(true, std::memory_order_seq_cst);
    if (wanted_.load(std::memory_order_seq_cst) == index) {
      { std::lock_guard lock(mutex_); }
      done_.notify_one();
    }
  }

  // The collecting side (the walking thread, once the walk is over). A published slot; and a
  // wait of at most `timeout` for a published slot to be done, true when it is.
  ScanSlot& at(std::size_t index, Cursor& cursor) {
    if (cursor.block == nullptr)
      cursor.block = head_.load(std::memory_order_acquire);
    while (index >= cursor.block->base + cursor.block->capacity)
      cursor.block = cursor.block->next.load(std::memory_order_acquire);
    return cursor.block->slots[index - cursor.block->base];
  }
  bool wait_done(std::size_t index, ScanSlot& slot, std::chrono::milliseconds timeout) {
    if (slot.done.load(std::memory_order_acquire))
      return true;
    wanted_.store(index, std::memory_order_seq_cst);
    bool done = false;
    {
      std::unique_lock lock(mutex_);
      done =
          done_.wait_for(lock, timeout, [&] { return slot.done.load(std::memory_order_seq_cst); });
    }
    wanted_.store(kNone, std::memory_order_relaxed);
    return done;
  }
  // How many slots readers have claimed so far.
  std::size_t claimed() const { return next_.load(std::memory_order_relaxed); }
  std::size_t published() const { return published_.load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t kFirstBlock = 64;
  static constexpr std::size_t kLargestBlock = 4096;
  static constexpr std::size_t kBatch = 32;

  void release(std::size_t count) {
    published_.store(count, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      { std::lock_guard lock(mutex_); }
      more_.notify_all();
    }
  }

  // The walking thread's own: the blocks (readers follow `next` and never touch this), the last.
  std::vector<std::unique_ptr<Block>> blocks_;
  Block* tail_ = nullptr;
  std::size_t appended_ = 0;

  std::atomic<Block*> head_{nullptr};
  alignas(64) std::atomic<std::size_t> published_{0};
  std::atomic<std::size_t> sleepers_{0};
  std::atomic<std::size_t> wanted_{kNone};
  alignas(64) std::atomic<std::size_t> next_{0};
  alignas(64) std::mutex mutex_;
  std::condition_variable more_;  // published_ grew, or the listing is finished
  std::condition_variable done_;  // the slot at wanted_ is done
  bool finished_ = false;         // guarded by mutex_
};

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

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

WrittenDigests::Stamp WrittenDigests::stamp_of(const struct stat& st) {
  return Stamp{.device = st.st_dev,
               .inode = st.st_ino,
               .size = st.st_size,
               .modified = st.st_mtim,
               .changed = st.st_ctim};
}

void WrittenDigests::add(const Stamp& stamp, std::string hash) {
  files_.insert_or_assign(Key{stamp.device, stamp.inode},
                          Written{stamp.size, stamp.modified, stamp.changed, std::move(hash)});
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
