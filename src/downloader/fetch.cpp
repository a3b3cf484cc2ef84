/*
 * Requests the manifest with the caller's timeouts, checks the status and reads the body up to
 * kManifestMaxBytes before parsing it. Every body or parse failure becomes one fixed message, so a
 * stalled, oversized or malformed body all read the same to the caller.
 */
#include "downloader/fetch.h"

#include <fmt/format.h>

#include "downloader/client_manifest.h"
#include "http/status.h"

namespace launcher_lib::downloader {

namespace {
constexpr std::string_view kDecodingFailure = "error decoding response body";
}

std::expected<Manifest, std::string> fetch_manifest(const http::Client& client,
                                                    std::string_view base_url,
                                                    const ServerTimeouts& timeouts) {
  http::RequestOptions options;
  // no-store keeps caches from answering with a stored copy, so each run sees the server's current
  // manifest.
  options.headers.push_back({"Cache-Control", "no-store"});
  options.head_timeout = timeouts.head_timeout;
  options.stall_timeout = timeouts.stall_timeout;
  auto response = client.get(fmt::format("{}/manifest.json", base_url), options);
  if (!response)
    return std::unexpected(fmt::format("Failed to fetch manifest: {}", response.error()));
  // This returns before read_all, so the body of a failed status is never read.
  if (!http::is_success(response->status()))
    return std::unexpected(fmt::format("Manifest fetch failed with status: {}",
                                       http::status_line(response->status())));
  auto body = response->read_all(kManifestMaxBytes);
  // The reader's own message stays inside: the player sees the client's wording only.
  auto manifest = body ? read_manifest_text(*body) : std::unexpected(body.error());
  if (!manifest)
    return std::unexpected(fmt::format("Failed to parse manifest: {}", kDecodingFailure));
  return std::move(*manifest);
}

}  // namespace launcher_lib::downloader
