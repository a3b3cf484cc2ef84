#include "http/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "http/proxy.h"
#include "http/redirect.h"
#include "http/url.h"
#include "os/ascii.h"

extern "C" {
extern const unsigned char launcher_root_certificates[];
extern const unsigned long launcher_root_certificates_size;
}

namespace launcher_lib::http {
namespace {

constexpr long kMaxIdleConnections = 10;
constexpr long kIdleSeconds = 90;
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 3;
constexpr unsigned kUserTimeoutMs = 30'000;
// libcurl always applies a connect time-out (300 s when none is given); the longest one it
// takes stands for "none", leaving the bound to the operating system's TCP connect.
constexpr long kNoConnectTimeoutMs = INT_MAX;
// A chunk is handed out once this much body is buffered; the transfer pauses meanwhile, so
// memory stays bounded whatever the server sends.
constexpr std::size_t kChunkBytes = 256 * 1024;
// libcurl's receive buffer: the most one write callback gets. Larger than its 16 KiB default,
// so that a fast transfer takes fewer rounds.
constexpr long kReceiveBufferBytes = 128 * 1024;
// The longest single wait for socket activity; libcurl's timers and commands end it sooner.
constexpr std::chrono::milliseconds kLongestPoll{10'000};

constexpr std::string_view kBodyError = "error decoding response body";

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

int set_socket_options(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN)
    return CURL_SOCKOPT_OK;
  int on = 1;
  int idle = kKeepAliveIdleSeconds;
  int interval = kKeepAliveIntervalSeconds;
  int probes = kKeepAliveProbes;
  unsigned user_timeout = kUserTimeoutMs;
  // Failures are ignored: a socket without these options still works (for example a local
  // socket type that has no TCP options).
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  return CURL_SOCKOPT_OK;
}

std::expected<void, std::string> global_init() {
  static CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK)
    return std::unexpected(std::string(curl_easy_strerror(result)));
  return {};
}

}  // namespace

namespace detail {

struct Transfer;

enum class Wait { Ready, Done, TimedOut };
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// What all copies of a client share: one multi handle that runs every transfer of the client.
// libcurl's connection pool, DNS cache and HTTP/2 multiplexing belong to that handle, and
// libcurl does not support using it from several threads at once; so at any moment at most
// one thread drives it, the one holding the drive (`driving_`). A thread that waits for its
// own transfer takes the drive when it is free and runs the multi handle itself until what it
// waits for has arrived, then gives the drive back; with one transfer, as for a download, the
// reading thread runs its own transfer and no other thread is involved. A thread that waits
// while another drives sleeps until the driver delivers to its transfer or gives the drive
// back. TLS sessions are kept in a share handle so that each request's own easy handle can
// resume them.
//
// `mutex_` guards the drive, the command queue and the fields of every transfer that readers
// and the driver share; it is never held while libcurl runs.
class Shared {
 public:
  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    multi_.reset();
    if (share_)
      curl_share_cleanup(share_);
  }

  std::expected<void, std::string> start() {
    share_ = curl_share_init();
    multi_.reset(curl_multi_init());
    if (!share_ || !multi_)
      return std::unexpected(std::string("out of memory"));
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

  CURLSH* share() const { return share_; }
  std::mutex& mutex() { return mutex_; }

  // Adds the transfer to the multi handle, or removes it (which gives a finished connection
  // back to the pool and closes an unfinished one). Both return once carried out.
  bool attach(Transfer* transfer) { return order(Command::kAttach, transfer); }
  void detach(Transfer* transfer) { order(Command::kDetach, transfer); }

  // Runs transfers until `ready()` holds for `t`, `t` has ended or `deadline` passes; `ready`
  // is called with `lock` (on `mutex()`) held, and so returns.
  template <class Ready>
  Wait wait_for(Transfer& t, std::unique_lock<std::mutex>& lock, Ready ready, Deadline deadline);

  // Called from libcurl's callbacks, with `mutex()` held: wakes `t`'s reader when it sleeps.
  void wake(Transfer& t);

 private:
  struct Command {
    enum Kind { kAttach, kDetach } kind;
    Transfer* transfer;
    bool done = false;
    bool ok = false;
  };

  bool order(Command::Kind kind, Transfer* transfer);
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
  std::vector<Transfer*> sleeping_;      // readers waiting while another thread drives
  std::vector<Transfer*> attached_;      // the driver only
};

// One request. The caller's thread sets it up between hops; whichever thread drives fills in
// what arrives, under the client's mutex.
struct Transfer {
  std::shared_ptr<Shared> shared;
  Easy easy;
  Slist headers;
  std::string proxy;
  std::string no_proxy;
  std::optional<std::chrono::milliseconds> stall_timeout;
  bool attached = false;  // the driver only

  // The rest is guarded by the client's mutex.
  std::condition_variable changed;  // the reader, while it sleeps
  bool sleeping = false;

  // The current hop. Head fields do not change once `head_complete` is set.
  std::string url;
  bool head_complete = false;
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> location;
  bool discard_body = true;
  std::uint64_t discarded = 0;  // body bytes dropped in this hop

  // The body.
  std::string pending;
  bool flush = false;   // nothing more was ready to be read: hand out what `pending` holds
  bool paused = false;  // libcurl holds back what arrives until the reader took `pending`
  bool resume = false;  // the reader took it: the driver lets the transfer go on
  bool done = false;
  bool stalled = false;  // the reader gave up on the body; the transfer is detached
  CURLcode result = CURLE_OK;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (shared && easy)
      shared->detach(this);
  }

  // A piece of body is handed out once this much has gathered, or when nothing more is ready.
  bool chunk_ready() const { return pending.size() >= kChunkBytes || (flush && !pending.empty()); }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t length = size * count;
    std::string_view line(data, length);
    std::lock_guard lock(t->shared->mutex());
    if (t->head_complete)  // trailers of a chunked body
      return length;
    if (line.starts_with("HTTP/")) {
      t->location.reset();
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 || code == 0) {  // 1xx heads are interim, another head follows
        curl_off_t declared = -1;
        curl_easy_getinfo(t->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        t->head_complete = true;
        t->status = code;
        t->content_length = declared >= 0 ? std::optional<std::uint64_t>(declared) : std::nullopt;
        t->discard_body = is_redirect(code, t->location);
        t->shared->wake(*t);
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos &&
                                            os::ascii_iequals(line.substr(0, colon), "location")) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                                value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      if (!value.empty())
        t->location = std::string(value);
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t length = size * count;
    std::lock_guard lock(t->shared->mutex());
    if (!t->head_complete || t->discard_body) {
      t->discarded += length;
      if (t->head_complete)  // a redirect's body being drained
        t->shared->wake(*t);
      return length;
    }
    if (t->pending.size() >= kChunkBytes) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->pending.empty())
      t->pending.reserve(kChunkBytes + kReceiveBufferBytes);
    t->pending.append(data, length);
    if (t->chunk_ready())
      t->shared->wake(*t);
    return length;
  }

  std::expected<void, std::string> configure(const RequestOptions& options) {
    easy.reset(curl_easy_init());
    if (!easy)
      return std::unexpected(std::string("builder error"));

    bool has_accept = false;
    curl_slist* list = nullptr;
    for (const auto& header : options.headers) {
      has_accept = has_accept || os::ascii_iequals(header.name, "accept");
      list = curl_slist_append(list, fmt::format("{}: {}", header.name, header.value).c_str());
    }
    if (!has_accept)
      list = curl_slist_append(list, "Accept: */*");
    headers.reset(list);

    static const curl_blob roots{const_cast<unsigned char*>(launcher_root_certificates),
                                 launcher_root_certificates_size, CURL_BLOB_NOCOPY};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_easy_setopt(e, CURLOPT_SHARE, shared->share());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // see redirect.h
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kNoConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveIdleSeconds));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveIntervalSeconds));
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &set_socket_options);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleSeconds);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    return {};
  }

  // Starts the request of one hop (any earlier hop detached first).
  bool start(const Target& target) {
    shared->detach(this);
    {
      std::lock_guard lock(shared->mutex());
      url = target.url;
      head_complete = false;
      status = 0;
      content_length.reset();
      location.reset();
      discard_body = true;
      discarded = 0;
      pending.clear();
      flush = false;
      paused = false;
      resume = false;
      done = false;
      result = CURLE_OK;
    }
    // Set on every request (an empty text is "none"), so libcurl never reads the
    // environment itself.
    ProxyChoice choice = choose_proxy(target.scheme);
    proxy = std::move(choice.proxy);
    no_proxy = std::move(choice.no_proxy);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, no_proxy.c_str());
    return shared->attach(this);
  }

  // Reads a redirect's body to its end (`lock` held), so that its connection can carry the
  // next hop. The stall limit holds for it as for any body: one that gets no byte for that long
  // is given up, with its connection. TimedOut only when `head_deadline` passed.
  Wait drain(std::unique_lock<std::mutex>& lock, Deadline head_deadline) {
    for (;;) {
      Deadline deadline = head_deadline;
      if (stall_timeout) {
        const auto stalled_at = std::chrono::steady_clock::now() + *stall_timeout;
        if (!deadline || stalled_at < *deadline)
          deadline = stalled_at;
      }
      const std::uint64_t seen = discarded;
      const Wait outcome = shared->wait_for(
          *this, lock, [&] { return discarded != seen; }, deadline);
      if (outcome == Wait::Ready)
        continue;
      if (outcome == Wait::TimedOut && head_deadline &&
          std::chrono::steady_clock::now() >= *head_deadline)
        return Wait::TimedOut;
      return Wait::Done;
    }
  }
};

void Shared::wake(Transfer& t) {
  if (t.sleeping)
    t.changed.notify_one();
}

template <class Ready>
Wait Shared::wait_for(Transfer& t, std::unique_lock<std::mutex>& lock, Ready ready,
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
    for (Transfer* other : sleeping_) {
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

bool Shared::order(Command::Kind kind, Transfer* transfer) {
  Command command{kind, transfer};
  std::unique_lock lock(mutex_);
  queue_.push_back(&command);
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
  if (!driving_)
    hand_on();
  return command.ok;
}

void Shared::round(std::unique_lock<std::mutex>& lock) {
  std::deque<Command*> commands;
  commands.swap(queue_);
  std::vector<Transfer*> resumed;
  for (Transfer* t : attached_) {
    if (std::exchange(t->resume, false))
      resumed.push_back(t);
  }
  lock.unlock();
  for (Command* command : commands)
    carry_out(*command);
  // May hand held data to `on_body` right here.
  for (Transfer* t : resumed) {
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
  return ready > 0 || !queue_.empty();
}

void Shared::hand_on() {
  if (ordering_ > 0)
    carried_out_.notify_all();
  if (!sleeping_.empty())
    sleeping_.front()->changed.notify_one();
}

void Shared::carry_out(Command& command) {
  Transfer& t = *command.transfer;
  switch (command.kind) {
    case Command::kAttach:
      command.ok = !t.attached && curl_multi_add_handle(multi_.get(), t.easy.get()) == CURLM_OK;
      if (command.ok) {
        t.attached = true;
        attached_.push_back(&t);
      }
      break;
    case Command::kDetach:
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
  Transfer* t = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
  if (!t)
    return;
  // A finished transfer gives its connection back to the pool.
  curl_multi_remove_handle(multi_.get(), easy);
  std::erase(attached_, t);
  t->attached = false;
  std::lock_guard lock(mutex_);
  t->done = true;
  t->result = result;
  wake(*t);
}

}  // namespace detail

namespace {

std::string sending_error(const std::string& url) {
  return fmt::format("error sending request for url ({})", url);
}

}  // namespace

Response::Response(std::unique_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const {
  return static_cast<int>(transfer_->status);
}

std::optional<std::uint64_t> Response::content_length() const {
  return transfer_->content_length;
}

const std::string& Response::url() const {
  return transfer_->url;
}

std::expected<std::optional<std::string>, std::string> Response::next_chunk() {
  auto& t = *transfer_;
  std::unique_lock lock(t.shared->mutex());
  if (t.stalled)
    return std::unexpected(std::string(kBodyError));
  // The stall limit: a read that sees no byte for that long ends the transfer.
  detail::Deadline stall_deadline;
  if (t.stall_timeout)
    stall_deadline = std::chrono::steady_clock::now() + *t.stall_timeout;
  if (t.shared->wait_for(
          t, lock, [&] { return t.chunk_ready(); }, stall_deadline) == detail::Wait::TimedOut &&
      t.pending.empty()) {
    t.stalled = true;
    lock.unlock();
    t.shared->detach(&t);  // closes the silent connection instead of keeping it in the pool
    return std::unexpected(std::string(kBodyError));
  }
  if (!t.pending.empty()) {
    std::string chunk = std::exchange(t.pending, {});
    t.flush = false;
    // Whoever drives next lets a held transfer go on.
    if (std::exchange(t.paused, false))
      t.resume = true;
    return std::optional<std::string>(std::move(chunk));
  }
  if (t.result != CURLE_OK)
    return std::unexpected(std::string(kBodyError));
  return std::optional<std::string>();
}

std::expected<std::string, std::string> Response::read_all(std::optional<std::uint64_t> max_bytes) {
  if (max_bytes && content_length() && *content_length() > *max_bytes)
    return std::unexpected(std::string(kBodyError));
  std::string body;
  while (true) {
    auto chunk = next_chunk();
    if (!chunk)
      return std::unexpected(std::move(chunk.error()));
    if (!*chunk)
      return body;
    if (max_bytes && body.size() + (*chunk)->size() > *max_bytes)
      return std::unexpected(std::string(kBodyError));
    body += **chunk;
  }
}

Client::Client(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}

std::expected<Client, std::string> Client::create() {
  if (auto init = global_init(); !init)
    return std::unexpected(std::move(init.error()));
  auto shared = std::make_shared<detail::Shared>();
  if (auto started = shared->start(); !started)
    return std::unexpected(std::move(started.error()));
  return Client(std::move(shared));
}

std::expected<Response, std::string> Client::get(std::string_view url,
                                                 const RequestOptions& options) const {
  auto target = parse_target(url);
  if (!target) {
    if (target.error().parsed)
      return std::unexpected(fmt::format("builder error for url ({})", target.error().url));
    return std::unexpected(std::string("builder error"));
  }

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.head_timeout)
    deadline = std::chrono::steady_clock::now() + *options.head_timeout;

  auto transfer = std::make_unique<detail::Transfer>();
  transfer->shared = shared_;
  transfer->stall_timeout = options.stall_timeout;
  if (auto configured = transfer->configure(options); !configured)
    return std::unexpected(std::move(configured.error()));
  auto& t = *transfer;
  auto& shared = *shared_;
  using detail::Wait;

  RedirectChain redirects;
  for (;;) {
    if (!t.start(*target))
      return std::unexpected(sending_error(target->url));
    std::unique_lock lock(shared.mutex());
    if (shared.wait_for(
            t, lock, [&] { return t.head_complete; }, deadline) != Wait::Ready)
      return std::unexpected(sending_error(t.url));  // failed, timed out, or ended headless
    if (!is_redirect(t.status, t.location)) {
      t.discard_body = false;
      break;
    }
    auto next = redirects.follow(t.url, *t.location);
    if (!next)
      return std::unexpected(std::move(next.error()));
    // The head limit covers the redirects' bodies too: their time is the final head's.
    if (drain_redirect_body(t.content_length) && t.drain(lock, deadline) == Wait::TimedOut)
      return std::unexpected(sending_error(t.url));
    target = std::move(*next);
  }
  return Response(std::move(transfer));
}

}  // namespace launcher_lib::http
