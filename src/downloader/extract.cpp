#include "downloader/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "downloader/zip/archive.h"
#include "downloader/zip/decoder.h"
#include "downloader/zip/names.h"
#include "os/error.h"
#include "os/file.h"
#include "os/process.h"
#include "runtime/runtime.h"
#include "transfer/stages.h"

namespace launcher_lib::downloader {
namespace {

// Compressed input is read in chunks of this size.
constexpr std::size_t kInputChunk = 64 * 1024;

// mkdir -p for the destination itself; links on the way to it are followed. 0 or an errno.
int make_directories(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0)
    return 0;
  int err = errno;
  if (err == ENOENT) {
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty() || parent == path)
      return err;
    if (const int r = make_directories(parent); r != 0)
      return r;
    if (::mkdir(path.c_str(), 0777) == 0)
      return 0;
    err = errno;
  }
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return 0;
  return err;
}

// Directories below the destination, opened one component at a time without following
// links. The chain of the last walk stays open, so entries of one directory cost no lookups;
// of a deep chain only the last kHeldLevels stay open, and a walk that comes back above them
// steps down again by name from the deepest one still open.
class DirectoryWalker {
 public:
  explicit DirectoryWalker(std::filesystem::path root) : root_path_(std::move(root)) {}

  // The directory at `path` (below the destination), created with its missing ancestors.
  // Error: the operating-system error text.
  std::expected<int, std::string> open(std::string_view path) {
    if (!root_) {
      auto root = os::open(root_path_, O_RDONLY | O_DIRECTORY);
      if (!root && root.error() == ENOENT) {
        if (const int err = make_directories(root_path_); err != 0)
          return std::unexpected(os::error_text(err));
        root = os::open(root_path_, O_RDONLY | O_DIRECTORY);
      }
      if (!root)
        return std::unexpected(os::error_text(root.error()));
      root_ = std::move(*root);
    }
    // The operations of the walk: directory names and "..".
    std::vector<std::string_view> steps;
    zip::for_each_component(path, [&](std::string_view step) { steps.push_back(step); });
    bool climbs = false;
    for (const auto step : steps)
      climbs = climbs || step == "..";
    std::size_t start = 0;
    if (climbs) {
      chain_.clear();  // walk every step again: directories left by ".." are still created
    } else {
      while (start < steps.size() && start < chain_.size() && chain_[start].first == steps[start])
        ++start;
      chain_.resize(start);
    }
    for (std::size_t i = start; i < steps.size(); ++i) {
      if (steps[i] == "..") {
        if (!chain_.empty())  // the name check keeps ".." from climbing above the root
          chain_.pop_back();
        continue;
      }
      auto at = deepest();
      auto fd = at ? step_into(*at, std::string(steps[i]), i + 1 == steps.size())
                   : std::unexpected(std::move(at.error()));
      if (!fd) {
        chain_.clear();
        return std::unexpected(fd.error());
      }
      chain_.emplace_back(std::string(steps[i]), std::move(*fd));
      let_go_above(chain_.size() - 1);
    }
    auto at = deepest();
    if (!at)
      chain_.clear();
    return at;
  }

 private:
  // However deep the archive's paths, the unpacking stays far below the open-file limit.
  static constexpr std::size_t kHeldLevels = 32;

  void let_go_above(std::size_t index) {
    if (index >= kHeldLevels)
      chain_[index - kHeldLevels].second = os::Fd();
  }

  // The chain's last directory, stepped down to again by name when it was let go of.
  std::expected<int, std::string> deepest() {
    std::size_t held = chain_.size();
    while (held > 0 && !chain_[held - 1].second)
      --held;
    for (; held < chain_.size(); ++held) {
      auto fd = step_into(held == 0 ? root_.get() : chain_[held - 1].second.get(),
                          chain_[held].first, false);
      if (!fd)
        return std::unexpected(std::move(fd.error()));
      chain_[held].second = std::move(*fd);
      let_go_above(held);
    }
    return current();
  }

  int current() const { return chain_.empty() ? root_.get() : chain_.back().second.get(); }

  // `last`: the name is the directory to create itself, not one on the way to it.
  static std::expected<os::Fd, std::string> step_into(int parent, const std::string& name,
                                                      bool last) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    auto fd = os::open_at(parent, name.c_str(), kFlags);
    if (!fd && fd.error() == ENOENT) {
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(os::error_text(errno));
      fd = os::open_at(parent, name.c_str(), kFlags);
    }
    if (fd)
      return std::move(*fd);
    int err = fd.error();
    if (err == ENOTDIR) {
      // Something other than a directory stands there: a link is not followed; otherwise the
      // error is mkdir's for the whole path: EEXIST for the directory itself, ENOTDIR for a
      // file on the way to it.
      struct stat st {};
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      else
        err = last ? EEXIST : ENOTDIR;
    }
    return std::unexpected(os::error_text(err));
  }

  std::filesystem::path root_path_;
  os::Fd root_;
  std::vector<std::pair<std::string, os::Fd>> chain_;
};

// One file entry's decompression. The unpacker fills in the first fields and queues it; an
// inflater claims it and produces its bytes in blocks, which the unpacker writes and, when
// digesting, any inflater digests, both in order.
struct InflateJob {
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t uncompressed_size = 0;
  zip::EntryData data;
  // The decoder's state, touched only by the thread that claimed the job.
  struct Decoding;
  std::unique_ptr<Decoding> decoding;

  // Guarded by the inflaters' mutex:
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t length = 0;
    std::size_t capacity = 0;
    std::optional<uLong> crc;  // of these bytes alone, when the inflater took it
  };
  std::deque<Block> blocks;  // produced and not yet both written and digested
  std::size_t written = 0;   // the first `written` blocks are written
  std::size_t digested = 0;  // the first `digested` blocks are digested
  std::size_t bytes = 0;     // the blocks' capacity
  bool ended = false;
  std::string error;               // when ended: the decoder's fault, or empty
  bool digesting = false;          // a thread is digesting a block
  std::optional<std::string> hex;  // once every block of an ended job is digested, its MD5
  bool waiting = false;            // its inflater waits for room
  std::condition_variable room;    // its inflater may go on
  // The MD5 taken so far: used by the thread digesting, or sealing the digest, alone.
  std::unique_ptr<transfer::Md5Digest> md5;
};

struct InflateJob::Decoding {
  Decoding(int archive_fd, const InflateJob& job, std::span<std::uint8_t> input)
      : reader(archive_fd, job.data.offset, job.data.size, input),
        decoder(zip::make_decoder(job.method, reader, job.uncompressed_size)) {}
  zip::RangeReader reader;
  std::unique_ptr<zip::Decoder> decoder;
};

// Threads that decompress the queued file entries, in queue order, each one entry at a time,
// while the unpacker writes the files one after the other. So the archive's entries are
// inflated side by side, yet files are still created and written in archive order, and
// nothing after a failed entry is touched.
//
// One entry is inflated by one thread, so a large one sets the pace; the rest of its work is
// done elsewhere: the unpacker takes the CRC of the blocks it waits for, and with `digest` the
// MD5 of an entry's blocks is taken, in order, by whichever thread is free (an inflater that
// cannot go on with its own entry, or the unpacker while it waits). While a large entry is
// inflated, the entries after it are inflated into memory, up to kMostBytes in all. Only the
// entry being written may hold kBytesPerJob beyond that, so that it never waits for room the
// later ones took; an allowance for every entry read ahead would multiply the bound by
// kJobsAhead. Blocks therefore hold at most kMostBytes + kBytesPerJob, plus the block each
// inflater is filling.
class Inflaters {
 public:
  // Blocks are large, for few hand-overs, but an entry that small takes a small one, so that
  // many small entries fit in memory at once.
  static constexpr std::size_t kBlockSize = 1024 * 1024;
  static constexpr std::size_t kSmallBlockSize = 64 * 1024;
  static constexpr std::size_t kBytesPerJob = 4 * kBlockSize;
  static constexpr std::size_t kMostBytes = 32 * kBlockSize;
  static constexpr std::size_t kMostThreads = 8;  // more outrun the one writing thread
  // Records read ahead of the unpacking, each a job at most: enough for small entries to
  // fill the blocks while a large one is inflated.
  static constexpr std::size_t kJobsAhead = 64;

  using Block = InflateJob::Block;

  Inflaters(int archive_fd, bool digest) : archive_fd_(archive_fd), digest_(digest) {
    const std::size_t count = std::min(os::usable_cpus(), kMostThreads);
    try {
      for (std::size_t i = 0; i < count; ++i)
        threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Fewer threads, or none: the unpacker then decompresses each entry itself.
    }
  }
  ~Inflaters() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto& job : jobs_)
        job.room.notify_all();
    }
    work_.notify_all();
    for (auto& thread : threads_)
      thread.join();
  }
  Inflaters(const Inflaters&) = delete;
  Inflaters& operator=(const Inflaters&) = delete;

  // Queues the decompression of `entry`, whose data lies at `data`; `wake` then starts it.
  InflateJob& queue(const zip::Entry& entry, const zip::EntryData& data) {
    auto md5 = digest_ ? std::make_unique<transfer::Md5Digest>() : nullptr;
    std::lock_guard lock(mutex_);
    InflateJob& job = jobs_.emplace_back();
    job.method = entry.method;
    job.crc32 = entry.crc32;
    job.uncompressed_size = entry.uncompressed_size;
    job.data = data;
    job.md5 = std::move(md5);
    return job;
  }

  // Lets the threads at the jobs queued since the last call: one wake-up for a batch of them.
  void wake() { work_.notify_all(); }

  // The next block of `job`, the oldest job not yet finished, once the block `next` gave
  // before (if `wrote_one`) is written; waits until there is one. The block stays valid until
  // the following call. None at the job's end; its fault as the error.
  std::expected<const Block*, std::string> next(InflateJob& job, bool wrote_one) {
    std::unique_lock lock(mutex_);
    if (wrote_one) {
      ++job.written;
      release(job);
    }
    for (;;) {
      if (job.written < job.blocks.size())
        return &job.blocks[job.written];
      if (job.ended) {
        if (!job.error.empty())
          return std::unexpected(job.error);
        return nullptr;
      }
      // While it waits, the unpacker digests too.
      if (InflateJob* undigested = oldest_undigested()) {
        digest(*undigested, lock);
      } else if (threads_.empty()) {
        produce(job, lock, own_input_);
      } else {
        await(job, lock);
      }
    }
  }

  // Forgets `job`, whose every block `next` gave and was written; waits for its MD5 when
  // digesting, and gives it.
  std::string finish(InflateJob& job) {
    std::unique_lock lock(mutex_);
    while (!job.hex) {
      if (InflateJob* undigested = oldest_undigested())
        digest(*undigested, lock);
      else
        await(job, lock);
    }
    std::string hex = std::move(*job.hex);
    jobs_.pop_front();  // `job`: every block of it written and digested, nothing left
    ++first_;
    // The next entry to write gains its allowance; its inflater may be waiting for it.
    if (!jobs_.empty() && jobs_.front().waiting && has_room(jobs_.front()))
      jobs_.front().room.notify_one();
    return hex;
  }

 private:
  void await(const InflateJob& job, std::unique_lock<std::mutex>& lock) {
    awaited_.store(&job, std::memory_order_relaxed);
    ready_.wait(lock);
    awaited_.store(nullptr, std::memory_order_relaxed);
  }

  void run() {
    std::vector<std::uint8_t> input(kInputChunk);
    InflateJob* current = nullptr;  // the job this thread inflates
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      InflateJob* undigested = oldest_undigested();
      const bool can_inflate = current != nullptr && has_room(*current);
      // Inflating comes first: only the thread that claimed an entry can inflate it.
      if (undigested != nullptr && !can_inflate) {
        digest(*undigested, lock);
      } else if (can_inflate) {
        produce(*current, lock, input);
        if (current->ended)
          current = nullptr;  // the unpacker may forget it from here on
      } else if (current != nullptr) {
        current->waiting = true;
        current->room.wait(lock, [&] {
          return stopping_ || has_room(*current) || oldest_undigested() != nullptr;
        });
        current->waiting = false;
      } else if (claimed_ < first_ + jobs_.size()) {
        current = &jobs_[claimed_ - first_];
        ++claimed_;
      } else {
        ++idle_;
        work_.wait(lock, [&] {
          return stopping_ || claimed_ < first_ + jobs_.size() || oldest_undigested() != nullptr;
        });
        --idle_;
      }
    }
  }

  // Room for one more block of `job`: below the budget, or, for the entry being written, below
  // its own allowance.
  bool has_room(const InflateJob& job) const {
    return buffered_ < kMostBytes || (&job == &jobs_.front() && job.bytes < kBytesPerJob);
  }

  // The oldest job with blocks to digest that no thread is digesting.
  InflateJob* oldest_undigested() {
    if (!digest_)
      return nullptr;
    for (auto& job : jobs_) {
      if (!job.digesting && job.digested < job.blocks.size())
        return &job;
    }
    return nullptr;
  }

  // Drops the blocks at the front of `job` that are both written and digested.
  void release(InflateJob& job) {
    // A waiting inflater is woken once it has room for several blocks, not for each one: when
    // its job, the one being written, is down to half its allowance, or the budget is down by
    // one allowance more than `has_room` needs. The slack between the two is on purpose.
    constexpr std::size_t kWakeAt = kMostBytes - kBytesPerJob;
    const bool tight = buffered_ >= kWakeAt;
    bool released = false;
    while (!job.blocks.empty() && job.written > 0 && job.digested > 0) {
      Block& front = job.blocks.front();
      job.bytes -= front.capacity;
      buffered_ -= front.capacity;
      (front.capacity == kBlockSize ? free_ : free_small_).push_back(std::move(front.data));
      job.blocks.pop_front();
      --job.written;
      --job.digested;
      released = true;
    }
    if (!released)
      return;
    if (job.waiting && job.bytes <= kBytesPerJob / 2)
      job.room.notify_one();
    if (tight && buffered_ < kWakeAt) {  // room for the ones behind again
      for (auto& later : jobs_) {
        if (later.waiting)
          later.room.notify_one();
      }
    }
  }

  // Once every block of an ended job is digested, its digest.
  void seal(InflateJob& job) {
    if (!job.ended || job.digesting || job.hex || job.digested < job.blocks.size())
      return;
    // Empty never equals a manifest hash.
    job.hex = job.md5 ? job.md5->hex().value_or(std::string()) : std::string();
    job.md5.reset();
    if (awaited_.load(std::memory_order_relaxed) == &job)
      ready_.notify_one();
  }

  // Digests the next block of `job`, which has one ready and no thread digesting it. One block
  // at a time: a thread that is descheduled holds up the job's digest by one block only, as any
  // other thread may take the next. Called with `lock` held, which it releases while it works.
  void digest(InflateJob& job, std::unique_lock<std::mutex>& lock) {
    job.digesting = true;
    const Block& block = job.blocks[job.digested];
    lock.unlock();
    (void)job.md5->take(
        std::string_view(reinterpret_cast<const char*>(block.data.get()), block.length));
    lock.lock();
    ++job.digested;
    job.digesting = false;
    release(job);
    seal(job);
    // Blocks produced meanwhile were left to this thread, which may now go back to inflating.
    if (job.digested < job.blocks.size())
      announce_digest_work();
  }

  // Decompresses the next block of `job`, claimed by the calling thread, and hands it over;
  // at the end of the data records the job's outcome. Called with `lock` held, which it
  // releases while it works.
  void produce(InflateJob& job, std::unique_lock<std::mutex>& lock, std::span<std::uint8_t> input) {
    const std::size_t capacity =
        job.uncompressed_size <= kSmallBlockSize ? kSmallBlockSize : kBlockSize;
    auto& free = capacity == kBlockSize ? free_ : free_small_;
    std::unique_ptr<std::uint8_t[]> buffer;
    if (!free.empty()) {
      buffer = std::move(free.back());
      free.pop_back();
    }
    lock.unlock();
    if (!buffer)
      buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (!job.decoding)
      job.decoding = std::make_unique<InflateJob::Decoding>(archive_fd_, job, input);
    std::size_t filled = 0;
    bool end = false;
    std::string error;
    while (filled < capacity) {
      auto n = job.decoding->decoder->read(std::span(buffer.get() + filled, capacity - filled));
      if (!n)
        error = std::move(n.error());
      if (!n || *n == 0) {
        end = true;
        break;
      }
      filled += *n;
    }
    // The CRC is left to the unpacker when it is waiting for this very block.
    std::optional<uLong> crc;
    if (filled > 0 && awaited_.load(std::memory_order_relaxed) != &job)
      crc = ::crc32(0, buffer.get(), static_cast<uInt>(filled));
    if (end)
      job.decoding.reset();
    lock.lock();
    if (filled > 0) {
      job.blocks.push_back({std::move(buffer), filled, capacity, crc});
      job.bytes += capacity;
      buffered_ += capacity;
      if (!digest_)
        ++job.digested;
    } else {
      free.push_back(std::move(buffer));
    }
    if (end) {
      job.ended = true;
      job.error = std::move(error);
    }
    if (awaited_.load(std::memory_order_relaxed) == &job)
      ready_.notify_one();
    if (digest_ && filled > 0 && !job.digesting)
      announce_digest_work();
    seal(job);
  }

  // Wakes a thread for a block to digest: a sleeping one, else one waiting for room, else the
  // unpacker if it waits.
  void announce_digest_work() {
    if (idle_ > 0) {
      work_.notify_one();
      return;
    }
    for (auto& job : jobs_) {
      if (job.waiting) {
        job.room.notify_one();
        return;
      }
    }
    if (awaited_.load(std::memory_order_relaxed) != nullptr)
      ready_.notify_one();
  }

  const int archive_fd_;
  const bool digest_;
  std::mutex mutex_;
  std::condition_variable work_;   // a job was queued or has blocks to digest, or to stop
  std::condition_variable ready_;  // the job the unpacker awaits has a block, ended, or its MD5
  std::deque<InflateJob> jobs_;    // queued, not yet finished; references stay valid
  std::uint64_t first_ = 0;        // the queue number of jobs_.front()
  std::uint64_t claimed_ = 0;      // the queue number of the next job to claim
  std::size_t idle_ = 0;           // threads waiting for work
  std::size_t buffered_ = 0;       // bytes of the blocks not yet both written and digested
  // The job the unpacker waits for; written under the mutex, read without it as a hint.
  std::atomic<const InflateJob*> awaited_ = nullptr;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;        // of kBlockSize
  std::vector<std::unique_ptr<std::uint8_t[]>> free_small_;  // of kSmallBlockSize
  std::vector<std::uint8_t> own_input_ = std::vector<std::uint8_t>(kInputChunk);
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: started once everything above is in place
};

// Writes the blocks of `job` to `out_fd` as the inflaters produce them, checking the entry's
// CRC-32 at its end. Its MD5 when digesting; error: the I/O text, or "Invalid checksum".
std::expected<std::string, std::string> write_entry(Inflaters& inflaters, InflateJob& job,
                                                    int out_fd) {
  uLong crc = crc32(0, nullptr, 0);
  const InflateJob::Block* block = nullptr;
  for (;;) {
    auto next = inflaters.next(job, block != nullptr);
    if (!next)
      return std::unexpected(next.error());
    block = *next;
    if (block == nullptr)
      break;
    const auto length = static_cast<uInt>(block->length);
    crc = block->crc ? crc32_combine(crc, *block->crc, length)
                     : crc32(crc, block->data.get(), length);
    if (auto w = os::write_all(out_fd, block->data.get(), block->length); !w)
      return std::unexpected(os::error_text(w.error()));
  }
  if (crc != job.crc32)
    return std::unexpected(std::string("Invalid checksum"));
  return inflaters.finish(job);
}

}  // namespace

std::expected<void, std::string> extract_zip(const std::filesystem::path& archive_path,
                                             const std::filesystem::path& destination,
                                             WrittenDigests* written) {
  // O_NONBLOCK: a FIFO or device standing there must not keep the unpacking waiting; on a
  // regular file it changes nothing.
  const auto archive_fd = os::open(archive_path, O_RDONLY | O_NONBLOCK);
  if (!archive_fd)
    return std::unexpected(
        fmt::format("Failed to open zip: {}", os::error_text(archive_fd.error())));
  auto archive = zip::Archive::open(archive_fd->get());
  if (!archive)
    return std::unexpected(fmt::format("Invalid zip archive: {}", archive.error()));

  DirectoryWalker directories(destination);
  // Each file as it was once written, with its digest, in order; a file whose metadata could
  // not be read is left out, and the scan reads it.
  std::vector<std::pair<WrittenDigests::Stamp, std::string>> written_files;
  Inflaters inflaters(archive_fd->get(), written != nullptr);

  // The records are read a few ahead of the unpacking, so that the inflaters have entries to
  // work on while a file is written; a record's error is reported once those before it are
  // unpacked.
  struct Step {
    std::string error;                // reading the record failed: this ends the extraction
    std::optional<std::string> name;  // none: an unsafe name, skipped
    InflateJob* job = nullptr;        // a file's data, being decompressed
  };
  std::deque<Step> steps;
  auto cursor = archive->entries();
  std::uint64_t read = 0;
  auto read_ahead = [&] {
    while (steps.size() < Inflaters::kJobsAhead && read < archive->size()) {
      ++read;
      Step& step = steps.emplace_back();
      auto entry = cursor.next();
      if (!entry) {
        step.error = fmt::format("Zip entry error: {}", entry.error());
        read = archive->size();
        return;
      }
      auto data = archive->open_entry(*entry);
      if (!data) {
        step.error = fmt::format("Zip entry error: {}", data.error());
        read = archive->size();
        return;
      }
      step.name = zip::enclosed_name(entry->name);
      if (step.name && !zip::is_directory_name(*step.name))
        step.job = &inflaters.queue(*entry, *data);
    }
  };
  while (!steps.empty() || read < archive->size()) {
    if (steps.size() <= Inflaters::kJobsAhead / 2) {
      read_ahead();
      inflaters.wake();
    }
    const Step step = std::move(steps.front());
    steps.pop_front();
    if (!step.error.empty())
      return std::unexpected(step.error);
    if (!step.name)
      continue;
    const std::string& name = *step.name;
    if (step.job == nullptr) {
      if (auto dir = directories.open(name); !dir)
        return std::unexpected(fmt::format("Failed to create dir: {}", dir.error()));
      continue;
    }
    const std::size_t slash = name.rfind('/');
    const std::string_view parent =
        slash == std::string::npos ? std::string_view() : std::string_view(name).substr(0, slash);
    const std::string file_name = slash == std::string::npos ? name : name.substr(slash + 1);
    // An empty name means the directory itself, which fails as a directory would.
    const char* file = file_name.empty() ? "." : file_name.c_str();
    auto dir = directories.open(parent);
    if (!dir)
      return std::unexpected(fmt::format("Failed to create parent dir: {}", dir.error()));
    const auto out =
        os::open_at(*dir, file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (!out)
      return std::unexpected(fmt::format("Failed to create file: {}", os::error_text(out.error())));
    auto md5 = write_entry(inflaters, *step.job, out->get());
    if (!md5)
      return std::unexpected(fmt::format("Failed to extract file: {}", md5.error()));
    struct stat st {};
    if (written != nullptr && ::fstat(out->get(), &st) == 0)
      written_files.emplace_back(WrittenDigests::stamp_of(st), std::move(*md5));
  }
  if (written != nullptr) {
    for (auto& [stamp, md5] : written_files)
      written->add(stamp, std::move(md5));
  }
  return {};
}

std::expected<void, std::string> extract_archive(const std::filesystem::path& archive_path,
                                                 const std::filesystem::path& destination,
                                                 WrittenDigests* written) {
  // Joined by hand rather than through `runtime::blocking`: a job that failed has a text of
  // its own here.
  auto outcome = runtime::spawn_blocking([archive = archive_path, dest = destination, written] {
                   return extract_zip(archive, dest, written);
                 }).join();
  if (!outcome)
    return std::unexpected(fmt::format("Extraction task failed: {}", outcome.error()));
  return std::move(*outcome);
}

}  // namespace launcher_lib::downloader
