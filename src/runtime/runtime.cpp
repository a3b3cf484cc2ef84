#include "runtime/runtime.h"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <thread>

namespace launcher_lib::runtime {

namespace {
constexpr auto kIdleRetire = std::chrono::seconds(10);
}

struct Pool::Shared {
  std::string name;
  std::size_t max_threads;
  std::mutex mutex;
  std::condition_variable work;
  std::deque<Job> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;

  static void worker(std::shared_ptr<Shared> self) {
    pthread_setname_np(pthread_self(), self->name.substr(0, 15).c_str());
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (self->queue.empty()) {
        ++self->idle;
        bool woke = self->work.wait_for(lock, kIdleRetire,
                                        [&] { return !self->queue.empty() || self->stopping; });
        --self->idle;
        if (!woke || (self->stopping && self->queue.empty()))
          break;
      }
      Job job = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      // A job from `spawn_on` is a packaged task, which keeps what it throws for its awaiter;
      // a raw job posted straight to the pool must not end the process either.
      try {
        job();
      } catch (...) {
      }
      job = nullptr;
      lock.lock();
    }
    --self->threads;
  }
};

Pool::Pool(std::string name, std::size_t max_threads) : shared_(std::make_shared<Shared>()) {
  shared_->name = std::move(name);
  shared_->max_threads = max_threads;
}

Pool::~Pool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->work.notify_all();
}

void Pool::post(Job job) {
  bool start_thread = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(job));
    if (shared_->idle < shared_->queue.size() && shared_->threads < shared_->max_threads) {
      ++shared_->threads;
      start_thread = true;
    }
  }
  if (start_thread) {
    try {
      std::thread(&Shared::worker, shared_).detach();
    } catch (...) {
      // The queued job waits for a worker that is already running; when there is none at all
      // the queue is dropped, which reports "background task failed" to each awaiter. The jobs
      // are destroyed outside the lock: their destructors run foreign code (answers, captured
      // state) that may post again.
      std::deque<Job> dropped;
      {
        std::lock_guard lock(shared_->mutex);
        --shared_->threads;
        if (shared_->threads == 0)
          dropped.swap(shared_->queue);
      }
      dropped.clear();
    }
  }
  shared_->work.notify_one();
}

Pool& task_pool() {
  static Pool* pool = new Pool("launcher-task", kMaxTaskThreads);
  return *pool;
}

Pool& blocking_pool() {
  static Pool* pool = new Pool("launcher-block", kMaxBlockingThreads);
  return *pool;
}

void FifoMutex::lock() {
  std::unique_lock lock(mutex_);
  const auto ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

bool FifoMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (next_ticket_ != serving_)
    return false;
  ++next_ticket_;
  return true;
}

std::size_t FifoMutex::queued() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

void FifoMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

Semaphore::Permit Semaphore::acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return available_ > 0; });
  --available_;
  return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0)
    return std::nullopt;
  --available_;
  return Permit(this);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::release() {
  {
    std::lock_guard lock(mutex_);
    ++available_;
  }
  freed_.notify_one();
}

}  // namespace launcher_lib::runtime
