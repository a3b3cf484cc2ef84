// The HTTP client through which the engine reaches the content server.
//
// A `Client` is a shared handle: copies share one configuration and one pool of connections,
// resolved addresses and TLS sessions, so later requests reuse the connections of earlier ones
// (at most 10 idle connections are kept). What a server sees of a request:
//   * "Accept: */*" and nothing else of the client's own: no User-Agent, no Accept-Encoding
//     (bodies arrive exactly as sent), no cookies.
//   * http and https addresses only; TLS 1.2 or 1.3, HTTP/2 when the server offers it in the
//     TLS handshake, else HTTP/1.1. Server certificates are checked against the root
//     certificates built into the program; the system's certificate store is never read.
//   * Redirects followed, at most 10 in a row, one hop at a time (see redirect.h).
//   * No time-out of its own for connecting, the response or the whole request (see
//     `RequestOptions::head_timeout` and `RequestOptions::stall_timeout`). TCP keep-alive probes
//     after 15 s idle, every 15 s, 3 probes; TCP user time-out 30 s; a pooled connection idle for
//     90 s is closed.
//   * Proxies from the environment, read at each request (see proxy.h).
//
// Failures are one-line descriptions, to be embedded unchanged in the caller's messages:
//   "builder error"                                  the address does not parse
//   "builder error for url (URL)"                     no host, or a scheme other than http(s)
//   "error sending request for url (URL)"             connection, TLS or transfer failure (or
//                                                     the head time-out) before the head
//   "error following redirect for url (URL)"          too many redirects, or a redirect that
//                                                     cannot be followed
//   "error decoding response body"                    the body fails after the head arrived
//                                                     (also: it stalled, or it is too long)
// URL is the address of the request that failed, in the client's normal form (see url.h).
//
// Threads: a `Client` may be used from any number of threads at once. There is no thread of
// the client's own: a thread that waits in `get` or in a body call runs the client's
// transfers itself (libcurl's connection pool belongs to one thread at a time, so one waiting
// thread at a time does it, and the others sleep until it has delivered to them or stops; the
// rules of that hand-off are in drive.h). So a body is read on the reading thread, with no
// hand-over between threads. A `Response` belongs to one thread at a time; `get` and the body
// calls block that thread (fine on the task and blocking pools, never on the GTK main thread).
// While nobody reads, transfers do not move on; the kernel keeps receiving into the socket's
// buffer meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_lib::http {

struct Header {
  std::string name;
  std::string value;
};

struct RequestOptions {
  // Sent in addition to the client's own "Accept: */*" (a header of the same name replaces it).
  std::vector<Header> headers;
  // Longest wait for the response head, counted from the call, redirects (and the reading of
  // their bodies) included. None: wait as long as the connection lives. When it passes, `get`
  // fails with "error sending request for url (URL)", URL the address waited on.
  std::optional<std::chrono::milliseconds> head_timeout;
  // Longest wait of one body read (`next_chunk`, and each read inside `read_all`) for the next
  // byte. None: wait as long as the connection lives. When it passes, the read fails with
  // "error decoding response body" and the transfer ends (every later read fails the same way).
  // It also bounds the wait for each byte of a redirect's body, which `get` reads to its end
  // when it is small so that its connection can carry the next hop: one that stalls is dropped
  // with its connection, and the redirect is followed on a new one.
  std::optional<std::chrono::milliseconds> stall_timeout;
};

namespace detail {
class Shared;
struct Transfer;
}  // namespace detail

// A response whose head has arrived. The body is read with `next_chunk` (or whole with
// `read_all`). Dropping a response before its body ended aborts the transfer and closes its
// connection; a response read to the end gives its connection back to the pool. A moved-from
// response may only be destroyed or assigned to.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  // The status code of the final response (after redirects).
  int status() const;
  // The body length the response declares (its Content-Length), none when it declares none.
  std::optional<std::uint64_t> content_length() const;
  // The address that gave this response (the last one of a redirect chain), normalised.
  const std::string& url() const;

  // The next piece of the body, never empty; none once the body has ended (and at every call
  // after that). "error decoding response body" when the body cannot be read to its end
  // (connection lost, shorter than declared, malformed chunked encoding, ...). Pieces are
  // what the connection delivered, at most a few hundred KiB each.
  std::expected<std::optional<std::string>, std::string> next_chunk();

  // The rest of the body as one text, or "error decoding response body". With `max_bytes`, a
  // body longer than that fails the same way as soon as that shows: at once when its declared
  // length is larger, else when the bytes received pass the bound (never more is held).
  std::expected<std::string, std::string> read_all(
      std::optional<std::uint64_t> max_bytes = std::nullopt);

 private:
  friend class Client;
  explicit Response(std::unique_ptr<detail::Transfer> transfer);
  std::unique_ptr<detail::Transfer> transfer_;
};

class Client {
 public:
  // A new client with its own pool. Fails only when the HTTP library cannot set itself up
  // (out of memory, ...), with a description of that failure.
  static std::expected<Client, std::string> create();

  // Sends GET `url` and waits for the response head. Any status is a response; only a
  // request that got no final head fails, with one of the descriptions above.
  std::expected<Response, std::string> get(std::string_view url,
                                           const RequestOptions& options = {}) const;

 private:
  explicit Client(std::shared_ptr<detail::Shared> shared);
  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace launcher_lib::http
