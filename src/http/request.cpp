/*
 * Runs one request on a libcurl easy handle and turns libcurl's header and write callbacks into
 * the per-hop state a reader waits on. `configure` sets the handle up, and `start` resets that
 * state for a hop, picks the proxy for its scheme and attaches the handle to the client's shared
 * transfers. The callbacks then record the final head and either buffer the body in `pending` or
 * count it in `discarded`, each write under `shared->mutex()`, followed by `wake` when a reader
 * may act on it.
 */
#include "http/request.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <climits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "http/proxy.h"
#include "http/redirect.h"
#include "os/ascii.h"

extern "C" {
// Root certificates linked into the program; `configure` hands them to libcurl in place, for
// server and proxy checks alike.
extern const unsigned char launcher_root_certificates[];
extern const unsigned long launcher_root_certificates_size;
}

namespace launcher_lib::http::detail {
namespace {

constexpr long kIdleSeconds = 90;
// Probing starts after 15 s of silence and repeats every 15 s, and 3 unanswered probes drop the
// connection, so a dead peer on an idle connection is noticed after about 15 + 3 × 15 = 60 s.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 3;
constexpr unsigned kUserTimeoutMs = 30'000;
// libcurl always applies a connect time-out (300 s when none is given); the longest one it
// takes stands for "none", leaving the bound to the operating system's TCP connect.
constexpr long kNoConnectTimeoutMs = INT_MAX;
// libcurl's receive buffer: the most one write callback gets. Larger than its 16 KiB default,
// so that a fast transfer takes fewer rounds.
constexpr long kReceiveBufferBytes = 128 * 1024;

// Runs for each socket libcurl opens, but only the connection socket gets options, among them
// TCP_KEEPCNT and TCP_USER_TIMEOUT, which `configure` sets through no libcurl option. Always
// returns OK, so the connection goes ahead.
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

}  // namespace

Transfer::~Transfer() {
  if (shared && easy)
    shared->detach(this);
  // Before `shared` may go: the handle uses the client's share handle.
  easy.reset();
}

// Called once per head line, the status line and the blank line ending each head included;
// returning anything but `length` would make libcurl abort the transfer.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t length = size * count;
  std::string_view line(data, length);
  std::lock_guard lock(t->shared->mutex());
  if (t->head_complete)  // trailers of a chunked body
    return length;
  if (line.starts_with("HTTP/")) {
    // Each head starts afresh, so a Location in an interim 1xx head does not carry into the final
    // one.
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
      // A redirect's body never reaches the reader; `on_body` counts it into `discarded` instead.
      t->discard_body = is_redirect(code, t->location);
      t->shared->wake(*t);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos &&
                                          os::ascii_iequals(line.substr(0, colon), "location")) {
    // For "Location:  /next" with CR LF the value is "/next"; a value left empty by trimming keeps
    // the earlier one, and of several Location lines the last non-empty one wins.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t'))
      value.remove_suffix(1);
    if (!value.empty())
      t->location = std::string(value);
  }
  return length;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t length = size * count;
  std::lock_guard lock(t->shared->mutex());
  // Body bytes that arrive while no final head is complete, or that belong to a redirect, are
  // counted and dropped.
  if (!t->head_complete || t->discard_body) {
    t->discarded += length;
    if (t->head_complete)  // a redirect's body being drained
      t->shared->wake(*t);
    return length;
  }
  // Checked before appending, so `pending` passes `kChunkBytes` by at most one callback's data:
  // under 256 KiB plus at most 128 KiB stays under the 384 KiB reserved below. On pause libcurl
  // keeps these bytes and delivers them again once the transfer resumes.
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

// Any earlier handle is freed and replaced. The header list is kept in `headers` because libcurl
// uses it, not a copy, while the handle runs.
std::expected<void, std::string> Transfer::configure(const RequestOptions& options) {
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

  // Static, so the blob outlives every handle; CURL_BLOB_NOCOPY makes libcurl read the linked-in
  // bytes where they are.
  static const curl_blob roots{const_cast<unsigned char*>(launcher_root_certificates),
                               launcher_root_certificates_size, CURL_BLOB_NOCOPY};
  CURL* e = easy.get();
  // The drive finds the transfer through it (see drive.h).
  curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<Waiter*>(this));
  curl_easy_setopt(e, CURLOPT_SHARE, shared->share());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // see redirect.h
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(
      e, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  // Clearing the file and directory defaults leaves the linked-in roots as the only trust store,
  // for servers and proxies.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  // Keeps a proxy's CONNECT reply out of `on_header`, which would otherwise take its blank line as
  // the end of a head of this hop.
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

// The earlier hop is detached before the handle is added again for the new address; the reset
// below is under the mutex because the callbacks and the reader read these fields.
bool Transfer::start(const Target& target) {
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

// Each wait ends at the earlier of `head_deadline` and now plus `stall_timeout`, and on Ready the
// loop waits again with a fresh stall limit. Example: head deadline 10 s away, stall limit 3 s: a
// body silent for 3 s ends with Done (given up), not TimedOut, which comes only once the head
// deadline itself has passed.
Wait Transfer::drain(std::unique_lock<std::mutex>& lock, Deadline head_deadline) {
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

}  // namespace launcher_lib::http::detail
