#include "downloader/zip/inflaters.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include "downloader/zip/decoder.h"
#include "os/process.h"

namespace launcher_lib::downloader::zip {

struct InflateJob::Decoding {
  Decoding(int archive_fd, const InflateJob& job, std::span<std::uint8_t> input)
      : reader(archive_fd, job.data.offset, job.data.size, input),
        decoder(make_decoder(job.method, reader, job.uncompressed_size)) {}
  RangeReader reader;
  std::unique_ptr<Decoder> decoder;
};

Inflaters::Inflaters(int archive_fd, bool digest) : archive_fd_(archive_fd), digest_(digest) {
  const std::size_t count = std::min(os::usable_cpus(), kMostThreads);
  try {
    for (std::size_t i = 0; i < count; ++i)
      threads_.emplace_back([this] { run(); });
  } catch (const std::system_error&) {
    // Fewer threads, or none: the unpacker then decompresses each entry itself.
  }
}

Inflaters::~Inflaters() {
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

InflateJob& Inflaters::queue(const Entry& entry, const EntryData& data) {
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

std::expected<const Inflaters::Block*, std::string> Inflaters::next(InflateJob& job,
                                                                    bool wrote_one) {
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

std::string Inflaters::finish(InflateJob& job) {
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

void Inflaters::await(const InflateJob& job, std::unique_lock<std::mutex>& lock) {
  awaited_.store(&job, std::memory_order_relaxed);
  ready_.wait(lock);
  awaited_.store(nullptr, std::memory_order_relaxed);
}

void Inflaters::run() {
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
      current->room.wait(
          lock, [&] { return stopping_ || has_room(*current) || oldest_undigested() != nullptr; });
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
bool Inflaters::has_room(const InflateJob& job) const {
  return buffered_ < kMostBytes || (&job == &jobs_.front() && job.bytes < kBytesPerJob);
}

// The oldest job with blocks to digest that no thread is digesting.
InflateJob* Inflaters::oldest_undigested() {
  if (!digest_)
    return nullptr;
  for (auto& job : jobs_) {
    if (!job.digesting && job.digested < job.blocks.size())
      return &job;
  }
  return nullptr;
}

// Drops the blocks at the front of `job` that are both written and digested.
void Inflaters::release(InflateJob& job) {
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
void Inflaters::seal(InflateJob& job) {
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
void Inflaters::digest(InflateJob& job, std::unique_lock<std::mutex>& lock) {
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
void Inflaters::produce(InflateJob& job, std::unique_lock<std::mutex>& lock,
                        std::span<std::uint8_t> input) {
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
void Inflaters::announce_digest_work() {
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

}  // namespace launcher_lib::downloader::zip
