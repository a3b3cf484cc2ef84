// Threads that decompress an archive's file entries side by side, ahead of the one thread that
// writes them (the unpacker), and digest what they produce.
//
// Threads: at most kMostThreads of the unpacking's own (one per usable CPU), started by the
// constructor and joined by the destructor; when none can be started the unpacker
// decompresses each entry itself inside `next`. `queue`, `wake`, `next` and `finish` belong to
// the unpacker alone, one thread; `next` and `finish` block it until the inflaters have
// produced (or digested) what it waits for, and it digests blocks itself meanwhile.
//
// Memory: blocks not yet both written and digested share a budget of kMostBytes; only the
// entry being written may hold kBytesPerJob beyond it, so that it never waits for room the
// later ones took (an allowance for every entry read ahead would multiply the bound by the
// entries queued). Blocks therefore hold at most kMostBytes + kBytesPerJob, plus the block each
// inflater is filling.
//
// Hand-over: the unpacker queues jobs in archive order and takes them back in that order, each
// one block after the other through `next`, then `finish`. A block `next` gave stays valid
// until the following `next` call for its job; a job stays valid until `finish` returns. One
// mutex guards every job's blocks and counters; a job's decoder is touched only by the thread
// that claimed the job, and its MD5 only by the thread digesting it or sealing its digest.
// Failures: the decoder's text, given by `next` at the block where the entry's data failed.
#pragma once

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "downloader/zip/archive.h"
#include "transfer/stages.h"

namespace launcher_lib::downloader::zip {

// One file entry's decompression. The unpacker fills in the first fields and queues it; an
// inflater claims it and produces its bytes in blocks, which the unpacker writes and, when
// digesting, any inflater digests, both in order.
struct InflateJob {
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t uncompressed_size = 0;
  EntryData data;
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

// The queued entries are inflated in queue order, each by one thread, while the unpacker
// writes the files one after the other. So the archive's entries are inflated side by side,
// yet files are still created and written in archive order, and nothing after a failed entry
// is touched.
//
// One entry is inflated by one thread, so a large one sets the pace; the rest of its work is
// done elsewhere: the unpacker takes the CRC of the blocks it waits for, and with `digest` the
// MD5 of an entry's blocks is taken, in order, by whichever thread is free (an inflater that
// cannot go on with its own entry, or the unpacker while it waits). While a large entry is
// inflated, the entries after it are inflated into memory, up to kMostBytes in all.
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

  // `archive_fd`: the archive, read with positioned reads only, open for the whole lifetime.
  Inflaters(int archive_fd, bool digest);
  ~Inflaters();
  Inflaters(const Inflaters&) = delete;
  Inflaters& operator=(const Inflaters&) = delete;

  // Queues the decompression of `entry`, whose data lies at `data`; `wake` then starts it.
  InflateJob& queue(const Entry& entry, const EntryData& data);

  // Lets the threads at the jobs queued since the last call: one wake-up for a batch of them.
  void wake() { work_.notify_all(); }

  // The next block of `job`, the oldest job not yet finished, once the block `next` gave
  // before (if `wrote_one`) is written; waits until there is one. The block stays valid until
  // the following call. None at the job's end; its fault as the error.
  std::expected<const Block*, std::string> next(InflateJob& job, bool wrote_one);

  // Forgets `job`, whose every block `next` gave and was written; waits for its MD5 when
  // digesting, and gives it.
  std::string finish(InflateJob& job);

 private:
  // Compressed input is read in chunks of this size.
  static constexpr std::size_t kInputChunk = 64 * 1024;

  void await(const InflateJob& job, std::unique_lock<std::mutex>& lock);
  void run();
  bool has_room(const InflateJob& job) const;
  InflateJob* oldest_undigested();
  void release(InflateJob& job);
  void seal(InflateJob& job);
  void digest(InflateJob& job, std::unique_lock<std::mutex>& lock);
  void produce(InflateJob& job, std::unique_lock<std::mutex>& lock, std::span<std::uint8_t> input);
  void announce_digest_work();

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

}  // namespace launcher_lib::downloader::zip
