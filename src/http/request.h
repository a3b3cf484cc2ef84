// One request of the HTTP client on its own easy handle: the handle's set-up (what a server
// sees of a request, see client.h), the reading of each hop's head and the gathering of its
// body for the reader.
//
// Threads: the caller's thread sets a transfer up and starts each hop (`configure`, `start`);
// whichever thread drives (see drive.h) runs libcurl's callbacks, which fill in what arrives
// under the client's mutex. Internal to the HTTP client: `client.h` is the contract its users
// see.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "http/client.h"
#include "http/drive.h"
#include "http/url.h"

namespace launcher_lib::http::detail {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A chunk is handed out once this much body is buffered; the transfer pauses meanwhile, so
// memory stays bounded whatever the server sends.
inline constexpr std::size_t kChunkBytes = 256 * 1024;

struct Transfer : Waiter {
  std::shared_ptr<Shared> shared;
  Slist headers;
  std::string proxy;
  std::string no_proxy;
  std::optional<std::chrono::milliseconds> stall_timeout;

  // The rest is guarded by the client's mutex.

  // The current hop. Head fields do not change once `head_complete` is set.
  std::string url;
  bool head_complete = false;
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> location;
  bool discard_body = true;
  std::uint64_t discarded = 0;  // body bytes dropped in this hop

  // The body, beside what `Waiter` holds.
  bool paused = false;   // libcurl holds back what arrives until the reader took `pending`
  bool stalled = false;  // the reader gave up on the body; the transfer is detached

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // A piece of body is handed out once this much has gathered, or when nothing more is ready.
  bool chunk_ready() const { return pending.size() >= kChunkBytes || (flush && !pending.empty()); }

  // Makes the easy handle with the client's settings and the request's headers. Fails with
  // "builder error" when libcurl cannot make one.
  std::expected<void, std::string> configure(const RequestOptions& options);

  // Starts the request of one hop (any earlier hop detached first). False when it could not be
  // added to the client's transfers.
  bool start(const Target& target);

  // Reads a redirect's body to its end (`lock` held), so that its connection can carry the
  // next hop. The stall limit holds for it as for any body: one that gets no byte for that long
  // is given up, with its connection. TimedOut only when `head_deadline` passed.
  Wait drain(std::unique_lock<std::mutex>& lock, Deadline head_deadline);

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
};

}  // namespace launcher_lib::http::detail
