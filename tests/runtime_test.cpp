// The task runtime: job outcomes, the FIFO mutex and its try-lock, the counting semaphore,
// and many waiting tasks at once without deadlock.
#include "runtime/runtime.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rt = launcher_lib::runtime;

namespace {

void spin_until(auto condition) {
  while (!condition())
    std::this_thread::yield();
}

// Waits for every handle; a job still running after a generous grace period is reported as
// a deadlock instead of hanging the suite (a guard, not a timing check).
template <class T>
bool all_finish(std::vector<rt::JoinHandle<T>>& handles) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (auto& handle : handles) {
    while (!handle.is_finished()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

}  // namespace

// ---- job outcomes --------------------------------------------------------------------------

TEST(JobOutcome, ValuesArriveAndThrowingJobsReportBackgroundTaskFailed) {
  EXPECT_EQ(rt::spawn([] { return 41 + 1; }).join(), 42);
  EXPECT_EQ(rt::spawn_blocking([] { return std::string("file"); }).join(), "file");
  EXPECT_TRUE(rt::spawn([] {}).join().has_value());

  const std::expected<int, std::string> failed[] = {
      rt::spawn([]() -> int { throw std::runtime_error("boom"); }).join(),
      rt::spawn_blocking([]() -> int { throw std::runtime_error("boom"); }).join(),
      rt::spawn([]() -> int { throw 3; }).join(),
  };
  for (const auto& result : failed) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "background task failed");
  }
  auto void_job = rt::spawn([] { throw std::logic_error("x"); }).join();
  ASSERT_FALSE(void_job.has_value());
  EXPECT_EQ(void_job.error(), "background task failed");
  // The workers survived: the pools still run jobs.
  EXPECT_EQ(rt::spawn([] { return 1; }).join(), 1);
  EXPECT_EQ(rt::spawn_blocking([] { return 2; }).join(), 2);
}

TEST(JobOutcome, AJobDestroyedBeforeItRanReportsBackgroundTaskFailed) {
  std::optional<rt::JoinHandle<int>> handle;
  {
    // A pool that may start no worker keeps its job queued until the pool goes.
    rt::Pool no_workers("no-workers", 0);
    handle = rt::spawn_on(no_workers, [] { return 1; });
    EXPECT_FALSE(handle->is_finished());
  }
  ASSERT_TRUE(handle->is_finished());
  EXPECT_EQ(handle->join(), std::unexpected(std::string("background task failed")));
}

TEST(JobOutcome, RawJobThatThrowsDoesNotEndTheProcess) {
  std::latch ran(1);
  rt::task_pool().post([&ran] {
    ran.count_down();
    throw std::runtime_error("escapes the job");
  });
  ran.wait();
  EXPECT_EQ(rt::spawn([] { return 5; }).join(), 5);
}

TEST(JobOutcome, BlockingRunsOnTheBlockingPoolAndUnwrapsOneLevel) {
  using Result = std::expected<int, std::string>;
  EXPECT_EQ(rt::blocking([] { return Result(7); }), 7);
  EXPECT_EQ(rt::blocking([] { return Result(std::unexpected("Invalid checksum")); }),
            std::unexpected(std::string("Invalid checksum")));
  EXPECT_EQ(rt::blocking([]() -> Result { throw std::bad_alloc(); }),
            std::unexpected(std::string("background task failed")));
  EXPECT_EQ(rt::blocking([] { return 3; }), 3);
  EXPECT_EQ(rt::blocking([]() -> int { throw 1; }),
            std::unexpected(std::string("background task failed")));
  EXPECT_TRUE(rt::blocking([] {}).has_value());

  auto thread_name = rt::blocking([] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  });
  EXPECT_EQ(thread_name, "launcher-block");
}

// ---- Mutex ---------------------------------------------------------------------------------

TEST(FifoMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  rt::Mutex<std::vector<int>> order;
  std::vector<rt::JoinHandle<void>> waiters;
  {
    auto held = order.lock();
    for (int i = 0; i < 16; ++i) {
      waiters.push_back(rt::spawn([&order, i] { order.lock()->push_back(i); }));
      // The next waiter is started only once this one is queued.
      spin_until([&] { return order.queued() == static_cast<std::size_t>(i) + 2; });
    }
  }
  ASSERT_TRUE(all_finish(waiters));
  std::vector<int> expected;
  for (int i = 0; i < 16; ++i)
    expected.push_back(i);
  EXPECT_EQ(*order.lock(), expected);
}

TEST(FifoMutex, TryLockNeverWaitsAndNeverPassesAWaiter) {
  rt::Mutex<int> slot(0);
  {
    auto guard = slot.try_lock();
    ASSERT_TRUE(guard.has_value()) << "a free lock is taken";
    EXPECT_FALSE(slot.try_lock().has_value()) << "held";
    **guard = 1;
  }

  std::latch waiter_has_it(1);
  std::latch let_go(1);
  rt::JoinHandle<void> waiter = [&] {
    auto held = slot.lock();
    auto handle = rt::spawn([&] {
      auto guard = slot.lock();
      *guard = 2;
      waiter_has_it.count_down();
      let_go.wait();
    });
    spin_until([&] { return slot.queued() == 2; });
    EXPECT_FALSE(slot.try_lock().has_value()) << "held, with a waiter";
    return handle;
  }();
  // The holder has let go, but the lock already belongs to the queued waiter, even if it has
  // not woken up yet.
  EXPECT_FALSE(slot.try_lock().has_value()) << "handed to the waiter";
  waiter_has_it.wait();
  EXPECT_FALSE(slot.try_lock().has_value()) << "held by the former waiter";
  let_go.count_down();
  ASSERT_TRUE(waiter.join().has_value());
  auto free_again = slot.try_lock();
  ASSERT_TRUE(free_again.has_value());
  EXPECT_EQ(**free_again, 2);
  EXPECT_EQ(slot.queued(), 1u);
}

// ---- Semaphore -----------------------------------------------------------------------------

TEST(Semaphore, PermitsAreCountedAndReturned) {
  rt::Semaphore permits(2);
  std::optional<rt::Semaphore::Permit> first = permits.acquire();
  auto second = permits.try_acquire();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(permits.available(), 0u);
  EXPECT_FALSE(permits.try_acquire().has_value());

  auto blocked = rt::spawn([&] { auto permit = permits.acquire(); });
  EXPECT_FALSE(blocked.is_finished());
  first.reset();  // hands a permit to the blocked task
  EXPECT_TRUE(blocked.join().has_value());
  second.reset();
  EXPECT_EQ(permits.available(), 2u);
}

TEST(Semaphore, AdmitsExactlyAsManyHoldersAsPermits) {
  constexpr int kPermits = 3;
  rt::Semaphore permits(kPermits);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // The first three holders can only finish together, so three must be admitted at once; the
  // count of holders inside never goes above three.
  std::latch first_three(kPermits);
  std::vector<rt::JoinHandle<void>> jobs;
  for (int i = 0; i < 40; ++i) {
    jobs.push_back(rt::spawn([&, i] {
      auto permit = permits.acquire();
      int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      if (i < kPermits)
        first_three.arrive_and_wait();
      else
        std::this_thread::yield();
      --inside;
    }));
  }
  ASSERT_TRUE(all_finish(jobs));
  EXPECT_EQ(most.load(), kPermits);
  EXPECT_EQ(permits.available(), static_cast<std::size_t>(kPermits));
}

// ---- many commands at once -----------------------------------------------------------------

TEST(TaskPool, ManyTasksWaitingOnSubTasksAndTheMutexAllComplete) {
  // Every task first waits until all 200 are running at the same time (a fixed-size pool
  // smaller than that would never get there), then waits for sub-tasks that themselves take
  // the FIFO mutex, then takes it itself and does blocking work.
  constexpr int kTasks = 200;
  rt::Mutex<int> counter(0);
  std::latch all_running(kTasks);
  std::vector<rt::JoinHandle<int>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(rt::spawn([&] {
      all_running.arrive_and_wait();
      std::vector<rt::JoinHandle<void>> subtasks;
      for (int s = 0; s < 2; ++s)
        subtasks.push_back(rt::spawn([&] { ++*counter.lock(); }));
      for (auto& subtask : subtasks)
        subtask.join();
      auto guard = counter.lock();
      ++*guard;
      return rt::spawn_blocking([] { return 1; }).join().value_or(0);
    }));
  }
  ASSERT_TRUE(all_finish(tasks)) << "deadlock: tasks still waiting";
  int blocking_results = 0;
  for (auto& task : tasks)
    blocking_results += task.join().value_or(0);
  EXPECT_EQ(blocking_results, kTasks);
  EXPECT_EQ(*counter.lock(), 3 * kTasks);
}
