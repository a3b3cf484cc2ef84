// The drive: how the threads that wait on a client's transfers share its one multi handle.
//
// What all copies of a client share (`Shared`): one multi handle that runs every transfer of
// the client, and a share handle that keeps TLS sessions so that each request's own easy handle
// can resume them. libcurl's connection pool, DNS cache and HTTP/2 multiplexing belong to the
// multi handle, and libcurl does not support using it from several threads at once. So there
// is no thread of the client's own; the rules of the hand-off are:
//
//   * Who owns the loop. At any moment at most one thread drives the multi handle: the one
//     that holds the drive (`driving_`). Only the driver calls into the multi handle
//     (perform, poll, add and remove handles, resume a paused easy handle), and only the
//     driver reads or writes a transfer's `attached` and the list of attached transfers.
//   * When it is taken. A thread that waits for its own transfer (`wait_for`) takes the drive
//     when it is free and runs rounds (commands carried out, paused transfers resumed, the
//     multi handle performed once, ended transfers collected) until what it waits for has
//     arrived, its transfer ended or its deadline passed. With one transfer, as for a
//     download, the reading thread runs its own transfer and no other thread is involved.
//   * When it is handed over. The driver gives the drive back as soon as its own wait ends,
//     whether or not other transfers still run, and wakes the threads that wait for a command
//     and the first sleeping waiter; one of them takes it. Nobody keeps driving for others.
//   * What a waiter may touch. A thread that waits while another drives sleeps on its
//     transfer's `changed` until the driver delivers to it (its head, a chunk, its end) or
//     gives the drive back. Meanwhile it touches nothing of libcurl's but `curl_multi_wakeup`
//     (which libcurl allows from any thread), to cut the driver's poll short: adding or
//     removing its easy handle is a command (`attach`, `detach`) that the driver carries out in
//     its next round (or the caller itself, taking the drive, when it is free); a paused
//     transfer is resumed by setting `resume`, which the next round acts on.
//   * The lock. `mutex()` guards the drive, the command queue and the fields of every transfer
//     that waiters and the driver share (those of `Waiter`, and what a request's callbacks fill
//     in, see request.h); libcurl's callbacks take it, so it is never held while libcurl runs.
//     Each round releases it around libcurl's calls.
//
// Internal to the HTTP client: `client.h` is the contract its users see.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace launcher_lib::http::detail {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

enum class Wait { Ready, Done, TimedOut };
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// What the drive knows of one transfer. The easy handle's private pointer (CURLINFO_PRIVATE)
// is the transfer's `Waiter`.
struct Waiter {
  Easy easy;
  bool attached = false;  // the driver only

  // The rest is guarded by the client's mutex.
  std::condition_variable changed;  // the waiter, while it sleeps
  bool sleeping = false;
  std::string pending;  // body gathered for the waiter
  bool flush = false;   // nothing more was ready to be read: hand out what `pending` holds
  bool resume = false;  // the waiter took what was held: the driver lets the transfer go on
  bool done = false;
  CURLcode result = CURLE_OK;
};

class Shared {
 public:
  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared();

  // Makes the share and multi handles. Fails with "out of memory" or libcurl's description.
  std::expected<void, std::string> start();

  CURLSH* share() const { return share_; }
  std::mutex& mutex() { return mutex_; }

  // Adds the transfer to the multi handle, or removes it (which gives a finished connection
  // back to the pool and closes an unfinished one). Both return once carried out; `mutex()`
  // must not be held.
  bool attach(Waiter* transfer) { return order(Command::kAttach, transfer); }
  void detach(Waiter* transfer) { order(Command::kDetach, transfer); }

  // Runs transfers until `ready()` holds for `t`, `t` has ended or `deadline` passes; `ready`
  // is called with `lock` (on `mutex()`) held, and so returns.
  template <class Ready>
  Wait wait_for(Waiter& t, std::unique_lock<std::mutex>& lock, Ready ready, Deadline deadline);

  // Called from libcurl's callbacks, with `mutex()` held: wakes `t`'s waiter when it sleeps.
  void wake(Waiter& t) {
    if (t.sleeping)
      t.changed.notify_one();
  }

 private:
  // The longest single wait for socket activity; libcurl's timers and commands end it sooner.
  static constexpr std::chrono::milliseconds kLongestPoll{10'000};

  struct Command {
    enum Kind { kAttach, kDetach } kind;
    Waiter* transfer;
    bool done = false;
    bool ok = false;
  };

  bool order(Command::Kind kind, Waiter* transfer);
  // One round of the driver: queued commands, held transfers resumed, the multi handle run
  // once, ended transfers collected. Called and returns with `lock` held and the drive taken.
  void round(std::unique_lock<std::mutex>& lock);
  // Waits for socket activity (or a command) for at most `timeout`; `lock` is released meanwhile.
  // Returns whether something is ready.
  bool poll(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout);
  // With the drive free: wakes the threads that wait to take it. `mutex_` held.
  void hand_on();
  void carry_out(Command& command);
  void finished(CURL* easy, CURLcode result);

  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->share_locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->share_locks_[static_cast<std::size_t>(data)].unlock();
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  Multi multi_;

  std::mutex mutex_;
  bool driving_ = false;
  std::deque<Command*> queue_;
  std::condition_variable carried_out_;  // commands done, or the drive is free
  std::size_t ordering_ = 0;             // threads waiting on `carried_out_`
  std::vector<Waiter*> sleeping_;        // waiters sleeping while another thread drives
  std::vector<Waiter*> attached_;        // the driver only
};

// In the header so that each caller's `ready` is inlined into the loop.
template <class Ready>
Wait Shared::wait_for(Waiter& t, std::unique_lock<std::mutex>& lock, Ready ready,
                      Deadline deadline) {
  using namespace std::chrono;
  bool mine = false;  // this thread holds the drive
  auto leave = [&](Wait outcome) {
    if (mine)
      driving_ = false;
    if (!driving_)
      hand_on();
    return outcome;
  };
  for (;;) {
    if (ready())
      return leave(Wait::Ready);
    if (t.done)
      return leave(Wait::Done);
    const auto now = steady_clock::now();
    if (deadline && now >= *deadline)
      return leave(Wait::TimedOut);
    if (!mine) {
      if (driving_) {
        if (t.resume)  // the driver may be waiting for other sockets: it is to resume this one
          curl_multi_wakeup(multi_.get());
        t.sleeping = true;
        sleeping_.push_back(&t);
        if (deadline)
          t.changed.wait_until(lock, *deadline);
        else
          t.changed.wait(lock);
        std::erase(sleeping_, &t);
        t.sleeping = false;
        continue;
      }
      driving_ = mine = true;
    }
    round(lock);
    if (ready() || t.done || poll(lock, milliseconds(0)))
      continue;
    // Nothing more to read right now: what has gathered goes out, here and to sleepers.
    t.flush = true;
    for (Waiter* other : sleeping_) {
      other->flush = true;
      if (!other->pending.empty())
        other->changed.notify_one();
    }
    if (!ready()) {
      // libcurl's own timers cut the wait short; a command posted meanwhile wakes it.
      poll(lock,
           deadline ? std::min(ceil<milliseconds>(*deadline - now), kLongestPoll) : kLongestPoll);
    }
  }
}

}  // namespace launcher_lib::http::detail
