/*
 * Implements the public client on top of the shared drive. `Client::create` sets libcurl up and
 * starts a `Shared`; `get` configures one `Transfer`, repeats hops over it until a head that is
 * not a followable redirect arrives, and wraps the transfer in a `Response`. Body reads then wait
 * under the shared mutex for `pending` to fill, hand the gathered bytes out, and flag a held
 * transfer for the driver to resume. `read_all` is a loop over `next_chunk` with an optional size
 * bound. Every failure becomes one of the fixed one-line descriptions.
 */
#include "http/client.h"

#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "http/drive.h"
#include "http/redirect.h"
#include "http/request.h"
#include "http/url.h"

namespace launcher_lib::http {
namespace {

constexpr std::string_view kBodyError = "error decoding response body";

std::expected<void, std::string> global_init() {
  // The static local runs curl_global_init only on the first call, whichever client makes it.
  // Every later call sees that first result, so a failed initialisation keeps failing.
  static CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK)
    return std::unexpected(std::string(curl_easy_strerror(result)));
  return {};
}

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
  // After a stall the transfer has already been detached, so each later read fails at once without
  // waiting again.
  if (t.stalled)
    return std::unexpected(std::string(kBodyError));
  // The stall limit: a read that sees no byte for that long ends the transfer.
  detail::Deadline stall_deadline;
  if (t.stall_timeout)
    stall_deadline = std::chrono::steady_clock::now() + *t.stall_timeout;
  // A time-out with bytes already gathered is not a stall. Those bytes are handed out below, and
  // the next read starts a fresh stall limit.
  if (t.shared->wait_for(
          t, lock, [&] { return t.chunk_ready(); }, stall_deadline) == detail::Wait::TimedOut &&
      t.pending.empty()) {
    t.stalled = true;
    lock.unlock();
    t.shared->detach(&t);  // closes the silent connection instead of keeping it in the pool
    return std::unexpected(std::string(kBodyError));
  }
  // Taking the bytes empties `pending`. A set `paused` becomes `resume`, which the driver's next
  // round acts on.
  if (!t.pending.empty()) {
    std::string chunk = std::exchange(t.pending, {});
    t.flush = false;
    // Whoever drives next lets a held transfer go on.
    if (std::exchange(t.paused, false))
      t.resume = true;
    return std::optional<std::string>(std::move(chunk));
  }
  // An empty `pending` here means the transfer ended. An error result turns that end into a body
  // failure; a clean one gives the end-of-body none.
  if (t.result != CURLE_OK)
    return std::unexpected(std::string(kBodyError));
  return std::optional<std::string>();
}

std::expected<std::string, std::string> Response::read_all(std::optional<std::uint64_t> max_bytes) {
  // With a bound, a declared length above it fails before any byte is read. For example, max_bytes
  // 1000 with Content-Length 5000 fails at once.
  if (max_bytes && content_length() && *content_length() > *max_bytes)
    return std::unexpected(std::string(kBodyError));
  std::string body;
  while (true) {
    auto chunk = next_chunk();
    if (!chunk)
      return std::unexpected(std::move(chunk.error()));
    if (!*chunk)
      return body;
    // The check comes before appending, so `body` never exceeds the bound. With 900 held, a
    // 200-byte chunk and max_bytes 1000, it fails without keeping the 200.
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
  // A parse failure with `parsed` set still has a normalised address to quote (no host, or a wrong
  // scheme). Otherwise only the bare description is given.
  auto target = parse_target(url);
  if (!target) {
    if (target.error().parsed)
      return std::unexpected(fmt::format("builder error for url ({})", target.error().url));
    return std::unexpected(std::string("builder error"));
  }

  // The head deadline is fixed once, here, so every redirect hop and every drained redirect body
  // counts against the same limit.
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
  // Each hop reuses the same transfer, restarted at the current target. This thread then waits for
  // the head, driving the multi handle itself when the drive is free.
  for (;;) {
    if (!t.start(*target))
      return std::unexpected(sending_error(target->url));
    std::unique_lock lock(shared.mutex());
    // Anything but Ready (the transfer ended, or the deadline passed) fails with `t.url`, which
    // may be a redirect's address rather than the one first asked for.
    if (shared.wait_for(
            t, lock, [&] { return t.head_complete; }, deadline) != Wait::Ready)
      return std::unexpected(sending_error(t.url));  // failed, timed out, or ended headless
    // A redirect status without a Location counts as the final response. Only this final hop
    // clears `discard_body`.
    if (!is_redirect(t.status, t.location)) {
      t.discard_body = false;
      break;
    }
    // The refusal after too many hops comes from `RedirectChain`, which ends the loop.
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
