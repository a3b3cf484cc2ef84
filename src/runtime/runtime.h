// The launcher's thread model and the small asynchronous runtime it runs on.
//
// Threads:
//   * The GTK main thread runs start-up, the window, IPC delivery and `get_config`. It never
//     waits on anything below.
//   * Commands run as tasks on the task pool (`spawn`). The task pool is elastic: when every
//     worker is busy (a task may wait for a sub-task, for a `Mutex`, for a `Semaphore` permit
//     or for the network), a new worker is started, so a task that waits can never starve
//     the tasks it waits for. Idle workers retire after a while.
//   * Blocking file work (whole-file reads, metadata, temporary files, writing and unpacking
//     archives, deletions) runs on the blocking pool (`spawn_blocking`), elastic as well and
//     capped at `kMaxBlockingThreads`; its jobs never wait on tasks, so the cap cannot deadlock.
//
// A job's outcome is read through its `JoinHandle`. A job that throws, or that is destroyed
// without having run, reports the error "background task failed" to its awaiter; nothing
// escapes into the worker thread, so no job can end the process.
//
// `Mutex<T>` is FIFO: waiters get the lock in the order they asked; `try_lock` never waits and
// fails when the lock is held or has waiters. `Semaphore` is a counting semaphore whose permits
// are RAII objects.
//
// Every type here may be used from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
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

// An elastic pool of detached worker threads. Process-wide pools are never destroyed.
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

namespace detail {

template <class T>
struct Outcome {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::expected<T, std::string>> value;

  void set(std::expected<T, std::string> v) {
    {
      std::lock_guard lock(mutex);
      if (value)
        return;
      value.emplace(std::move(v));
    }
    ready.notify_all();
  }
};

// Runs the callable once and stores its result; stores the failure text when it throws or
// when it is destroyed unrun.
template <class T, class F>
class Runner {
 public:
  Runner(std::shared_ptr<Outcome<T>> outcome, F f)
      : outcome_(std::move(outcome)), f_(std::move(f)) {}
  Runner(Runner&&) = default;
  Runner& operator=(Runner&&) = default;
  ~Runner() {
    if (outcome_)
      outcome_->set(std::unexpected(std::string(kBackgroundTaskFailed)));
  }

  void operator()() {
    auto outcome = std::move(outcome_);
    try {
      if constexpr (std::is_void_v<T>) {
        std::invoke(f_);
        outcome->set({});
      } else {
        outcome->set(std::invoke(f_));
      }
    } catch (...) {
      outcome->set(std::unexpected(std::string(kBackgroundTaskFailed)));
    }
  }

 private:
  std::shared_ptr<Outcome<T>> outcome_;
  F f_;
};

}  // namespace detail

// The handle of a spawned job. Dropping it detaches the job.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::Outcome<T>> outcome) : outcome_(std::move(outcome)) {}

  // Waits for the job; its value, or "background task failed" when it threw or never ran.
  // Call once: the value is moved out.
  std::expected<T, std::string> join() {
    std::unique_lock lock(outcome_->mutex);
    outcome_->ready.wait(lock, [&] { return outcome_->value.has_value(); });
    return std::move(*outcome_->value);
  }

  bool is_finished() const {
    std::lock_guard lock(outcome_->mutex);
    return outcome_->value.has_value();
  }

 private:
  std::shared_ptr<detail::Outcome<T>> outcome_;
};

template <class F>
auto spawn_on(Pool& pool, F f) -> JoinHandle<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  auto outcome = std::make_shared<detail::Outcome<T>>();
  pool.post(detail::Runner<T, F>(outcome, std::move(f)));
  return JoinHandle<T>(std::move(outcome));
}

// A task on the task pool.
template <class F>
auto spawn(F f) {
  return spawn_on(task_pool(), std::move(f));
}

// A blocking job on the blocking pool.
template <class F>
auto spawn_blocking(F f) {
  return spawn_on(blocking_pool(), std::move(f));
}

// Joins a handle whose job itself returns std::expected<U, std::string>: one level of result.
template <class U>
std::expected<U, std::string> join_flat(JoinHandle<std::expected<U, std::string>> handle) {
  auto outer = handle.join();
  if (!outer)
    return std::unexpected(std::move(outer.error()));
  return std::move(*outer);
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

// A counting semaphore.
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
