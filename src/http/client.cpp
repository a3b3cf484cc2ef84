#include "http/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "http/proxy.h"

extern "C" {
extern const unsigned char launcher_root_certificates[];
extern const unsigned long launcher_root_certificates_size;
}

namespace launcher_lib::http {
namespace {

constexpr int kMaxRedirects = 10;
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
// A reader waiting for body data is woken once this much has gathered, or when nothing more
// is ready to be read.
constexpr std::size_t kWakeBytes = 64 * 1024;
// libcurl's receive buffer: the most one write callback gets. Larger than its 16 KiB default,
// so a fast transfer wakes the reading thread less often.
constexpr long kReceiveBufferBytes = 64 * 1024;
// A redirect response's body is read to the end (to keep its connection) only when small.
constexpr curl_off_t kDrainRedirectBodyBytes = 64 * 1024;

constexpr std::string_view kBodyError = "error decoding response body";

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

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

constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text)
    return std::nullopt;
  CurlText owned(text);
  return std::string(text);
}

void ascii_lower(std::string& text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "scheme:" at the start of `text` (a letter, then letters, digits, "+", "-", ".").
std::optional<std::string> leading_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  std::string scheme(text.substr(0, colon));
  ascii_lower(scheme);
  return scheme;
}

// A parsed http(s) address: the normalised text and its scheme.
struct Target {
  std::string url;
  std::string scheme;
};

// Parses `text` as an absolute address (or relative to `base` when given). The failure is
// the kind of address problem: "unparsable" or "unsupported" (parsed, but no host or not
// http/https), with the normalised text when there is one.
struct TargetError {
  bool parsed = false;
  std::string url;
};

std::expected<Target, TargetError> parse_target(std::string_view text, CURLU* base = nullptr) {
  CurlUrl u(base ? curl_url_dup(base) : curl_url());
  if (!u)
    return std::unexpected(TargetError{});
  std::string owned(text);
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), kUrlFlags) != CURLUE_OK) {
    // libcurl only parses "scheme://" addresses; a "scheme:rest" address of another scheme
    // is still an address, only one without a host.
    auto scheme = leading_scheme(text);
    if (!base && scheme && *scheme != "http" && *scheme != "https" && *scheme != "file" &&
        *scheme != "ftp" && *scheme != "ws" && *scheme != "wss")
      return std::unexpected(TargetError{true, owned});
    return std::unexpected(TargetError{});
  }
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (host) {
    // Host names compare without case; the usual written form is lower case.
    ascii_lower(*host);
    curl_url_set(u.get(), CURLUPART_HOST, host->c_str(), 0);
  }
  auto url = url_part(u.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!url || !scheme)
    return std::unexpected(TargetError{});
  if ((*scheme != "http" && *scheme != "https") || !host || host->empty())
    return std::unexpected(TargetError{true, *url});
  return Target{*url, *scheme};
}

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

bool is_redirect_status(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

namespace detail {

struct Transfer;

// What all copies of a client share: one thread that runs every transfer of the client on one
// multi handle. libcurl's connection pool, DNS cache and HTTP/2 multiplexing belong to that
// handle and are only ever touched by that thread (libcurl does not support using one
// connection pool from several threads at once). TLS sessions are kept in a share handle so
// that each request's own easy handle can resume them.
//
// Callers reach the thread through `attach`, `detach` and `resume`, each of which returns once
// the thread has carried it out.
class Shared {
 public:
  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      curl_multi_wakeup(multi_.get());
      thread_.join();
    }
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
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      return std::unexpected(std::string(error.what()));
    }
    return {};
  }

  CURLSH* share() const { return share_; }

  bool attach(Transfer* transfer) { return order(Command::kAttach, transfer); }
  void detach(Transfer* transfer) { order(Command::kDetach, transfer); }
  void resume(Transfer* transfer) { order(Command::kResume, transfer); }

 private:
  struct Command {
    enum Kind { kAttach, kDetach, kResume } kind;
    Transfer* transfer;
    bool done = false;
    bool ok = false;
  };

  bool order(Command::Kind kind, Transfer* transfer) {
    Command command{kind, transfer};
    std::unique_lock lock(mutex_);
    queue_.push_back(&command);
    curl_multi_wakeup(multi_.get());
    carried_out_.wait(lock, [&] { return command.done; });
    return command.ok;
  }

  void run();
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
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable carried_out_;
  std::deque<Command*> queue_;
  std::vector<Transfer*> attached_;  // the client's thread only
  bool stopping_ = false;
};

// One request. The caller's thread sets it up between hops and waits on `changed`; the
// client's thread runs it and fills in what arrives, both under `mutex`.
struct Transfer {
  std::shared_ptr<Shared> shared;
  Easy easy;
  Slist headers;
  std::string proxy;
  std::string no_proxy;
  std::optional<std::chrono::milliseconds> stall_timeout;
  bool attached = false;  // the client's thread only

  std::mutex mutex;
  std::condition_variable changed;

  // The current hop. Head fields do not change once `head_complete` is set.
  std::string url;
  bool head_complete = false;
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> location;
  bool discard_body = true;

  // The body.
  std::string pending;
  bool paused = false;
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

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t length = size * count;
    std::string_view line(data, length);
    std::lock_guard lock(t->mutex);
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
        t->discard_body = is_redirect_status(code) && t->location;
        t->changed.notify_all();
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos &&
                                            ascii_iequals(line.substr(0, colon), "location")) {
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

  // Runs on the client's thread; the reader is woken after the lock is released, so it does
  // not wake only to wait for the lock (the transfer cannot go away meanwhile: only this
  // thread detaches it).
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t length = size * count;
    bool wake = false;
    {
      std::lock_guard lock(t->mutex);
      if (!t->head_complete || t->discard_body)
        return length;
      if (t->pending.size() >= kChunkBytes) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      if (t->pending.empty())
        t->pending.reserve(kChunkBytes + kReceiveBufferBytes);
      t->pending.append(data, length);
      wake = t->pending.size() >= kWakeBytes;
    }
    if (wake)
      t->changed.notify_all();
    return length;
  }

  // Wakes the reader for what has gathered so far (the client's thread, when it would wait).
  void hand_over() {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      wake = !pending.empty();
    }
    if (wake)
      changed.notify_all();
  }

  std::expected<void, std::string> configure(const RequestOptions& options) {
    easy.reset(curl_easy_init());
    if (!easy)
      return std::unexpected(std::string("builder error"));

    bool has_accept = false;
    curl_slist* list = nullptr;
    for (const auto& header : options.headers) {
      has_accept = has_accept || ascii_iequals(header.name, "accept");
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
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, per hop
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
      std::lock_guard lock(mutex);
      url = target.url;
      head_complete = false;
      status = 0;
      content_length.reset();
      location.reset();
      discard_body = true;
      pending.clear();
      paused = false;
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

  enum class Wait { Ready, Done, TimedOut };

  // Waits until `ready()` holds, the transfer ends or `deadline` passes. `lock` holds `mutex`.
  template <class Ready>
  Wait wait(std::unique_lock<std::mutex>& lock, Ready ready,
            std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto settled = [&] { return ready() || done; };
    if (deadline) {
      if (!changed.wait_until(lock, *deadline, settled))
        return Wait::TimedOut;
    } else {
      changed.wait(lock, settled);
    }
    return ready() ? Wait::Ready : Wait::Done;
  }
};

void Shared::run() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      for (Command* command : queue_)
        carry_out(*command);
      queue_.clear();
      carried_out_.notify_all();
      if (stopping_)
        return;
    }
    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg == CURLMSG_DONE)
        finished(message->easy_handle, message->data.result);
    }
    // While the sockets have more to read, go on reading: readers are woken for every
    // kWakeBytes gathered. Only when nothing is ready is everything gathered handed over.
    int ready = 0;
    curl_multi_poll(multi_.get(), nullptr, 0, 0, &ready);
    if (ready > 0)
      continue;
    for (Transfer* t : attached_)
      t->hand_over();
    {
      // The look above may have taken the wake-up of a command posted meanwhile.
      std::lock_guard lock(mutex_);
      if (!queue_.empty() || stopping_)
        continue;
    }
    // Woken early by curl_multi_wakeup and by libcurl's own timers.
    curl_multi_poll(multi_.get(), nullptr, 0, 10'000, nullptr);
  }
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
    case Command::kResume:
      // May hand the held data to `on_body` right here.
      if (t.attached)
        curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
      command.ok = true;
      break;
  }
  command.done = true;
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
  std::lock_guard lock(t->mutex);
  t->done = true;
  t->result = result;
  t->changed.notify_all();
}

}  // namespace detail

namespace {

std::string sending_error(const std::string& url) {
  return fmt::format("error sending request for url ({})", url);
}

std::string redirect_error(const std::string& url) {
  return fmt::format("error following redirect for url ({})", url);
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
  std::unique_lock lock(t.mutex);
  if (t.stalled)
    return std::unexpected(std::string(kBodyError));
  // The stall limit: a read that sees no byte for that long ends the transfer.
  std::optional<std::chrono::steady_clock::time_point> stall_deadline;
  if (t.stall_timeout)
    stall_deadline = std::chrono::steady_clock::now() + *t.stall_timeout;
  if (t.wait(
          lock, [&] { return !t.pending.empty(); }, stall_deadline) ==
      detail::Transfer::Wait::TimedOut) {
    t.stalled = true;
    lock.unlock();
    t.shared->detach(&t);  // closes the silent connection instead of keeping it in the pool
    return std::unexpected(std::string(kBodyError));
  }
  if (!t.pending.empty()) {
    std::string chunk = std::exchange(t.pending, {});
    bool resume = std::exchange(t.paused, false);
    lock.unlock();
    // The next chunk gathers while the caller handles this one.
    if (resume)
      t.shared->resume(&t);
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
  using Wait = detail::Transfer::Wait;

  for (int redirects = 0;; ++redirects) {
    if (!t.start(*target))
      return std::unexpected(sending_error(target->url));
    std::unique_lock lock(t.mutex);
    if (t.wait(
            lock, [&] { return t.head_complete; }, deadline) != Wait::Ready)
      return std::unexpected(sending_error(t.url));  // failed, timed out, or ended headless
    if (!is_redirect_status(t.status) || !t.location) {
      t.discard_body = false;
      break;
    }

    if (redirects == kMaxRedirects)
      return std::unexpected(redirect_error(t.url));
    CurlUrl base(curl_url());
    if (!base || curl_url_set(base.get(), CURLUPART_URL, t.url.c_str(), kUrlFlags) != CURLUE_OK)
      return std::unexpected(redirect_error(t.url));
    auto next = parse_target(*t.location, base.get());
    if (!next)
      return std::unexpected(redirect_error(t.url));
    if (t.content_length && *t.content_length <= kDrainRedirectBodyBytes)
      t.wait(
          lock, [] { return false; }, deadline);
    target = std::move(next);
  }
  return Response(std::move(transfer));
}

}  // namespace launcher_lib::http
