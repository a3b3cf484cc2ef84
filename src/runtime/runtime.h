// The launcher's thread model and the small runtime it runs on: elastic pools of detached
// workers, jobs whose outcome is a std::future behind a `JoinHandle`, a FIFO `Mutex` and a
// counting `Semaphore` with RAII permits. docs/threads.md tells which thread runs what.
//
// Pools:
//   * The task pool (`spawn`, threads "launcher-task") runs every command but `get_config`.
//     It is elastic: when every worker is busy (a task may wait for a sub-task, a `Mutex`, a
//     `Semaphore` permit or the network), a new worker is started, so a task that waits can
//     never starve the tasks it waits for. Idle workers retire after ten seconds.
//   * The blocking pool (`spawn_blocking`, `blocking`, threads "launcher-block") runs file
//     work: reads and hashing, metadata, temporary files, writing and unpacking archives,
//     deletions. Elastic as well, capped at `kMaxBlockingThreads`; its jobs never wait on
//     tasks, so the cap cannot deadlock.
//   * A module may own a `Pool` of its own with a small cap, for work that never waits on
//     anything: the process scan's "process-scan" (see commands/client_process.h).
//
// A job that throws, or that is destroyed without having run, reports "background task failed"
// to its awaiter; nothing escapes into the worker thread, so no job can end the process.
//
// `Mutex<T>` is FIFO: waiters get the lock in the order they asked; `try_lock` never waits and
// fails when the lock is held or has waiters (std::mutex promises neither).
//
// Every type here may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace launcher_lib::runtime {

inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";
inline constexpr std::size_t kMaxTaskThreads = 4096;
inline constexpr std::size_t kMaxBlockingThreads = 512;

using Job = std::move_only_function<void()>;

// A pool of detached worker threads, named `name`: a worker is started when a job is queued
// and none is idle, up to `max_threads`; idle workers retire. A destroyed pool's workers finish
// its queue; with no worker left, what is queued is dropped unrun. Process-wide pools are
// never destroyed.
class Pool {
 public:
  Pool(std::string name, std::size_t max_threads);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Queues `job`; starts a worker when none is idle and the cap allows it.
  void post(Job job);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

Pool& task_pool();
Pool& blocking_pool();

// The handle of a spawned job. Dropping it detaches the job.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::future<T> future) : future_(std::move(future)) {}

  // Waits for the job; its value, or "background task failed" when it threw or never ran (a
  // job destroyed unrun leaves a broken promise). Call once: the value is moved out.
  std::expected<T, std::string> join() {
    try {
      if constexpr (std::is_void_v<T>) {
        future_.get();
        return {};
      } else {
        return std::expected<T, std::string>(std::in_place, future_.get());
      }
    } catch (...) {
      return std::unexpected(std::string(kBackgroundTaskFailed));
    }
  }

  bool is_finished() const {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  std::future<T> future_;
};

template <class F>
auto spawn_on(Pool& pool, F f) -> JoinHandle<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  std::packaged_task<T()> task(std::move(f));
  auto future = task.get_future();
  pool.post(std::move(task));
  return JoinHandle<T>(std::move(future));
}

// A task on the task pool.
template <class F>
auto spawn(F f) {
  return spawn_on(task_pool(), std::move(f));
}

// A job on the blocking pool.
template <class F>
auto spawn_blocking(F f) {
  return spawn_on(blocking_pool(), std::move(f));
}

namespace detail {
template <class T>
inline constexpr bool kIsResult = false;
template <class U>
inline constexpr bool kIsResult<std::expected<U, std::string>> = true;
}  // namespace detail

// Waits for `job` and gives its result flattened: a job that returns
// std::expected<U, std::string> gives that result, its own error text kept; a job that returns
// anything else, R, gives std::expected<R, std::string>. Either way a job that threw or never
// ran gives "background task failed". Call once.
template <class R>
auto result_of(JoinHandle<R>& job) {
  auto outcome = job.join();
  if constexpr (detail::kIsResult<R>) {
    if (!outcome)
      return R(std::unexpect, std::move(outcome.error()));
    return R(std::move(*outcome));
  } else {
    return outcome;
  }
}

// Runs `f` on the blocking pool and waits for it: the one way a task hands file work over and
// takes its result (as `result_of` gives it). A task that has work of its own to do meanwhile
// spawns the job, does it, and then takes `result_of` the job.
template <class F>
auto blocking(F f) {
  auto job = spawn_blocking(std::move(f));
  return result_of(job);
}

// A FIFO ticket lock.
class FifoMutex {
 public:
  void lock();
  // Takes the lock only when nobody holds it and nobody waits for it.
  bool try_lock();
  void unlock();
  // The holder (if any) plus the waiters: a snapshot, for diagnostics and tests.
  std::size_t queued() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  unsigned long long next_ticket_ = 0;
  unsigned long long serving_ = 0;
};

// A FIFO mutex around a value.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    explicit Guard(Mutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_)
        owner_->lock_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    Mutex* owner_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}

  Guard lock() {
    lock_.lock();
    return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!lock_.try_lock())
      return std::nullopt;
    return Guard(this);
  }
  // The holder (if any) plus the waiters, as a snapshot.
  std::size_t queued() const { return lock_.queued(); }

 private:
  FifoMutex lock_;
  T value_{};
};

// A counting semaphore whose permits are RAII objects. Not over std::counting_semaphore: in
// g++ 12's library a waiter goes to sleep on a count it read before it spun, so it can sleep
// while permits are free and, when no later release starts from zero, never wake.
class Semaphore {
 public:
  class Permit {
   public:
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_)
        owner_->release();
    }

   private:
    Semaphore* owner_;
  };

  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Permit acquire();
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  void release();
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t available_;
};

}  // namespace launcher_lib::runtime
