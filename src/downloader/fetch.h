// The manifest request: GET "{base}/manifest.json" with "Cache-Control: no-store", read whole
// and parsed as a `Manifest`.
//
// Blocks the calling thread (a command's task) for the request.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/types.h"
#include "http/client.h"

namespace launcher_lib::downloader {

// The longest wait for the manifest's response head; a server that sends none by then is
// reported like any failure to receive the manifest.
inline constexpr std::chrono::milliseconds kManifestHeadTimeout = std::chrono::seconds(30);

// The manifest, or one of the texts "Failed to fetch manifest: {}" (no response head, with the
// HTTP client's description), "Manifest fetch failed with status: {}" (status line, for a
// status outside 200..299; the body is not read) and "Failed to parse manifest: error decoding
// response body" (the body fails or is not a manifest). `head_timeout` is for tests.
std::expected<Manifest, std::string> fetch_manifest(
    const http::Client& client, std::string_view base_url,
    std::chrono::milliseconds head_timeout = kManifestHeadTimeout);

}  // namespace launcher_lib::downloader
