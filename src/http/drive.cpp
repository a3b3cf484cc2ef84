/*
 * Implements the hand-off of the single multi handle between waiting threads. `start` builds the
 * share handle, locked per data kind through `share_locks_`, and the multi handle. `order` queues
 * an attach or detach command; it carries the command out itself by taking the drive, or sleeps on
 * `carried_out_` until the driver's round marks it done. `round` is the unit of work: under the
 * mutex it takes the queue and the resume flags, then with the mutex released it runs the
 * commands, the resumes, one perform and the collection of ended transfers.
 */
#include "http/drive.h"

#include <utility>

namespace launcher_lib::http::detail {
namespace {

constexpr long kMaxIdleConnections = 10;

}  // namespace

Shared::~Shared() {
  multi_.reset();
  if (share_)
    curl_share_cleanup(share_);
}

std::expected<void, std::string> Shared::start() {
  share_ = curl_share_init();
  multi_.reset(curl_multi_init());
  if (!share_ || !multi_)
    return std::unexpected(std::string("out of memory"));
  // Each option's result is checked in order, and the first failure returns libcurl's text. Only
  // TLS sessions go through the share handle.
  for (CURLSHcode code : {
           curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Shared::lock_share),
           curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Shared::unlock_share),
           curl_share_setopt(share_, CURLSHOPT_USERDATA, this),
           curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION),
       }) {
    if (code != CURLSHE_OK)
      return std::unexpected(std::string(curl_share_strerror(code)));
  }
  if (auto code = curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
      code != CURLM_OK)
    return std::unexpected(std::string(curl_multi_strerror(code)));
  return {};
}

bool Shared::order(Command::Kind kind, Waiter* transfer) {
  Command command{kind, transfer};
  std::unique_lock lock(mutex_);
  queue_.push_back(&command);
  // If nobody drives, this thread takes the drive, and its round carries out its own command.
  // Otherwise it cuts the driver's poll short and waits, counted in `ordering_` so that `hand_on`
  // notifies it.
  while (!command.done) {
    if (!driving_) {
      driving_ = true;
      round(lock);
      driving_ = false;
      continue;
    }
    curl_multi_wakeup(multi_.get());
    ++ordering_;
    carried_out_.wait(lock);
    --ordering_;
  }
  // If the drive is free after the command, waiting threads are woken so that one of them takes
  // it.
  if (!driving_)
    hand_on();
  return command.ok;
}

void Shared::round(std::unique_lock<std::mutex>& lock) {
  std::deque<Command*> commands;
  // Swapping out the queue under the lock means that commands posted during the unlocked part wait
  // for the next round.
  commands.swap(queue_);
  std::vector<Waiter*> resumed;
  // Resume flags are read and cleared while the lock is held, because waiters set them under that
  // lock.
  for (Waiter* t : attached_) {
    if (std::exchange(t->resume, false))
      resumed.push_back(t);
  }
  lock.unlock();
  for (Command* command : commands)
    carry_out(*command);
  // May hand held data to `on_body` right here.
  for (Waiter* t : resumed) {
    if (t->attached)
      curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
  }
  int running = 0;
  curl_multi_perform(multi_.get(), &running);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg == CURLMSG_DONE)
      finished(message->easy_handle, message->data.result);
  }
  lock.lock();
  // Commands are marked done only after the whole round, under the lock where `order` checks
  // `done`.
  for (Command* command : commands)
    command->done = true;
  if (!commands.empty())
    carried_out_.notify_all();
}

bool Shared::poll(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
  lock.unlock();
  int ready = 0;
  curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(timeout.count()), &ready);
  lock.lock();
  // A queued command counts as ready too, because its poster's curl_multi_wakeup may be what ended
  // the poll.
  return ready > 0 || !queue_.empty();
}

void Shared::hand_on() {
  if (ordering_ > 0)
    carried_out_.notify_all();
  // Only the first sleeping waiter is woken. When its own wait ends it hands on in turn.
  if (!sleeping_.empty())
    sleeping_.front()->changed.notify_one();
}

void Shared::carry_out(Command& command) {
  Waiter& t = *command.transfer;
  switch (command.kind) {
    case Command::kAttach:
      // Attaching a transfer that is already attached fails, rather than adding its easy handle
      // twice.
      command.ok = !t.attached && curl_multi_add_handle(multi_.get(), t.easy.get()) == CURLM_OK;
      if (command.ok) {
        t.attached = true;
        attached_.push_back(&t);
      }
      break;
    case Command::kDetach:
      // A detach of a transfer that is not attached, for instance one that already finished, still
      // succeeds.
      if (t.attached) {
        curl_multi_remove_handle(multi_.get(), t.easy.get());
        std::erase(attached_, &t);
      }
      t.attached = false;
      command.ok = true;
      break;
  }
}

void Shared::finished(CURL* easy, CURLcode result) {
  Waiter* t = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
  if (!t)
    return;
  // A finished transfer gives its connection back to the pool.
  curl_multi_remove_handle(multi_.get(), easy);
  std::erase(attached_, t);
  t->attached = false;
  // `attached` and the list belong to the driver alone. `done` and `result` are shared with the
  // waiter, so they are set under the mutex.
  std::lock_guard lock(mutex_);
  t->done = true;
  t->result = result;
  wake(*t);
}

}  // namespace launcher_lib::http::detail
