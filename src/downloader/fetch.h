// The manifest request: GET "{base}/manifest.json" with "Cache-Control: no-store", read whole
// and parsed as a `Manifest`.
//
// Blocks the calling thread (a command's task) for the request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/types.h"
#include "http/client.h"

namespace launcher_lib::downloader {

// The largest manifest body read: far above any real client (100,000 files are about 10 MB),
// small enough that a body without end cannot fill memory.
inline constexpr std::uint64_t kManifestMaxBytes = 64u << 20;

// The manifest, or one of the texts "Failed to fetch manifest: {}" (no response head within
// `timeouts.head_timeout`, with the HTTP client's description), "Manifest fetch failed with
// status: {}" (status line, for a status outside 200..299; the body is not read) and "Failed to
// parse manifest: error decoding response body" (the body fails, stalls for
// `timeouts.stall_timeout`, is longer than kManifestMaxBytes or is not a manifest).
std::expected<Manifest, std::string> fetch_manifest(const http::Client& client,
                                                    std::string_view base_url,
                                                    const ServerTimeouts& timeouts = {});

}  // namespace launcher_lib::downloader
