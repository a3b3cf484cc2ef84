#include "http/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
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
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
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
    std::ranges::transform(*host, host->begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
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

// What all copies of a client share: libcurl's share handle (connection pool, DNS cache, TLS
// sessions) and the locks it asks for.
struct Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (share)
      curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// One request on its own multi handle, driven by the thread that reads it.
struct Transfer {
  std::shared_ptr<Shared> shared;
  Multi multi;
  Easy easy;
  Slist headers;
  bool attached = false;
  std::string proxy;
  std::string no_proxy;

  // The current hop.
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
  CURLcode result = CURLE_OK;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { detach(); }

  void detach() {
    if (attached)
      curl_multi_remove_handle(multi.get(), easy.get());
    attached = false;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t length = size * count;
    std::string_view line(data, length);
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

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t length = size * count;
    if (!t->head_complete || t->discard_body)
      return length;
    if (t->pending.size() >= kChunkBytes) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending.append(data, length);
    return length;
  }

  std::expected<void, std::string> configure(const RequestOptions& options) {
    multi.reset(curl_multi_init());
    easy.reset(curl_easy_init());
    if (!multi || !easy)
      return std::unexpected(std::string("builder error"));
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kMaxIdleConnections);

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
    curl_easy_setopt(e, CURLOPT_SHARE, shared->share);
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
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    return {};
  }

  // Starts the request of one hop.
  bool start(const Target& target) {
    detach();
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
    // Set on every request (an empty text is "none"), so libcurl never reads the
    // environment itself.
    ProxyChoice choice = choose_proxy(target.scheme);
    proxy = std::move(choice.proxy);
    no_proxy = std::move(choice.no_proxy);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, no_proxy.c_str());
    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK)
      return false;
    attached = true;
    return true;
  }

  enum class Drive { Ready, Done, TimedOut };

  // Runs the transfer until `ready()` holds, the transfer ends or `deadline` passes.
  template <class Ready>
  Drive drive(Ready ready, std::optional<std::chrono::steady_clock::time_point> deadline) {
    while (true) {
      if (ready())
        return Drive::Ready;
      if (done)
        return Drive::Done;
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        finish(CURLE_OUT_OF_MEMORY);
        continue;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get())
          finish(message->data.result);
      }
      if (ready() || done)
        continue;
      int wait_ms = 1000;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
          return Drive::TimedOut;
        wait_ms = static_cast<int>(std::min<long long>(left.count(), wait_ms));
      }
      curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    }
  }

  void finish(CURLcode code) {
    done = true;
    result = code;
    detach();  // a finished transfer gives its connection back to the pool
  }
};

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
  auto take = [&] { return std::optional<std::string>(std::exchange(t.pending, {})); };
  if (!t.pending.empty())
    return take();
  if (t.paused && !t.done) {
    // The chunk before this one was handed out; let the held data through.
    t.paused = false;
    curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
  }
  t.drive([&] { return !t.pending.empty(); }, std::nullopt);
  if (!t.pending.empty())
    return take();
  if (t.result != CURLE_OK)
    return std::unexpected(std::string(kBodyError));
  return std::optional<std::string>();
}

std::expected<std::string, std::string> Response::read_all() {
  std::string body;
  while (true) {
    auto chunk = next_chunk();
    if (!chunk)
      return std::unexpected(std::move(chunk.error()));
    if (!*chunk)
      return body;
    body += **chunk;
  }
}

Client::Client(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}

std::expected<Client, std::string> Client::create() {
  if (auto init = global_init(); !init)
    return std::unexpected(std::move(init.error()));
  auto shared = std::make_shared<detail::Shared>();
  shared->share = curl_share_init();
  if (!shared->share)
    return std::unexpected(std::string("out of memory"));
  CURLSH* s = shared->share;
  for (CURLSHcode code : {
           curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &detail::Shared::lock),
           curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &detail::Shared::unlock),
           curl_share_setopt(s, CURLSHOPT_USERDATA, shared.get()),
           curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT),
           curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
           curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION),
       }) {
    if (code != CURLSHE_OK)
      return std::unexpected(std::string(curl_share_strerror(code)));
  }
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
  if (auto configured = transfer->configure(options); !configured)
    return std::unexpected(std::move(configured.error()));
  auto& t = *transfer;

  for (int redirects = 0;; ++redirects) {
    if (!t.start(*target))
      return std::unexpected(sending_error(target->url));
    auto state = t.drive([&] { return t.head_complete; }, deadline);
    if (state == detail::Transfer::Drive::TimedOut)
      return std::unexpected(sending_error(t.url));
    if (!t.head_complete)  // the transfer failed (or, never seen, ended without a head)
      return std::unexpected(sending_error(t.url));
    if (!is_redirect_status(t.status) || !t.location)
      break;

    if (redirects == kMaxRedirects)
      return std::unexpected(redirect_error(t.url));
    CurlUrl base(curl_url());
    if (!base || curl_url_set(base.get(), CURLUPART_URL, t.url.c_str(), kUrlFlags) != CURLUE_OK)
      return std::unexpected(redirect_error(t.url));
    auto next = parse_target(*t.location, base.get());
    if (!next)
      return std::unexpected(redirect_error(t.url));
    if (t.content_length && *t.content_length <= kDrainRedirectBodyBytes)
      t.drive([] { return false; }, deadline);
    target = std::move(next);
  }
  t.discard_body = false;
  return Response(std::move(transfer));
}

}  // namespace launcher_lib::http
