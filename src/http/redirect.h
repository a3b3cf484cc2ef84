// How the HTTP client follows redirects: which responses are redirects, where the next hop
// goes, and when a chain ends in "error following redirect for url (URL)".
//
// Redirects are followed by the client itself, one hop at a time, not by libcurl (whose
// FOLLOWLOCATION stays off), because each hop has to be a request of the client's own:
//   * The Location is read and checked like any address given to `get`: only http and https
//     with a host, in the client's normal form. A redirect can lead nowhere else.
//   * Each hop chooses its proxy from the environment for its own scheme (see proxy.h); libcurl
//     would keep the proxy chosen for the first address.
//   * A failure names the address that answered with the redirect, and `Response::url` is the
//     final address, both in the normal form the client's callers compare and report.
//
// Any thread; nothing here touches the network.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/url.h"

namespace launcher_lib::http {

inline constexpr int kMaxRedirects = 10;

// Whether a response is a redirect to follow: status 301, 302, 303, 307 or 308 with a Location.
// Any other response, a 3xx without a Location among them, is the final one.
bool is_redirect(long status, const std::optional<std::string>& location);

// Whether the body of a redirect response is read to its end before the next hop, so that its
// connection can carry that hop: only when it declares a small length. Any other body is
// dropped with its connection.
bool drain_redirect_body(std::optional<std::uint64_t> content_length);

// One request's chain of redirects.
class RedirectChain {
 public:
  // The next hop after `from` answered with a redirect to `location` (read relative to
  // `from`). Fails with "error following redirect for url (FROM)" when `kMaxRedirects` were
  // already followed, or when the location is no address the client can request.
  std::expected<Target, std::string> follow(const std::string& from, std::string_view location);

 private:
  int followed_ = 0;
};

}  // namespace launcher_lib::http
