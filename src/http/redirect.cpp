/*
 * Decides when a response is a followable redirect and whether its body is small enough to read
 * through on the same connection. `RedirectChain` resolves each hop against the previous address
 * and counts the hops.
 */
#include "http/redirect.h"

#include <utility>

#include <fmt/format.h>

namespace launcher_lib::http {
namespace {

// Small enough to read past on the connection rather than open a new one.
constexpr std::uint64_t kDrainRedirectBodyBytes = 64 * 1024;

}  // namespace

bool is_redirect(long status, const std::optional<std::string>& location) {
  // Other 3xx codes, such as 300 or 304, are final responses even when they carry a Location.
  const bool redirect_status =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirect_status && location.has_value();
}

bool drain_redirect_body(std::optional<std::uint64_t> content_length) {
  // A body with no declared length is never drained, since its size is unknown. One of exactly
  // 65536 bytes still is.
  return content_length && *content_length <= kDrainRedirectBodyBytes;
}

std::expected<Target, std::string> RedirectChain::follow(const std::string& from,
                                                         std::string_view location) {
  auto refused = [&] { return fmt::format("error following redirect for url ({})", from); };
  // The count is checked before resolving, so the hop after kMaxRedirects fails. Both refusals
  // quote the address the redirect came from.
  if (followed_ == kMaxRedirects)
    return std::unexpected(refused());
  auto next = resolve_target(from, location);
  if (!next)
    return std::unexpected(refused());
  // Only hops that resolved are counted.
  ++followed_;
  return std::move(*next);
}

}  // namespace launcher_lib::http
