// The listing of one scan, shared between the thread that walks and the threads that hash.
//
// One thread, the walking one, appends, publishes and finishes the listing and, once it is
// finished, collects the results; any number of readers claim and complete slots meanwhile.
// Claiming waits (on a condition variable) while no published slot is left; nothing else
// blocks but `wait_done`, which waits at most its time-out. Never fails.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "downloader/types.h"

namespace launcher_lib::downloader {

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

}  // namespace launcher_lib::downloader
