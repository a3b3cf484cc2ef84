// The network side of the self-updater: the update check and the package download, through
// the core's HTTP client (built-in root certificates, host names verified).
//
// Threads: both calls block (task or blocking pool, never the GTK main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloader/types.h"
#include "http/client.h"
#include "os/file.h"
#include "updater/release_manifest.h"

namespace launcher_lib::updater {

// How much and how long the update check and the package download may take. The defaults are
// generous for a manifest of a few hundred bytes and a package of a few MiB; tests shorten them.
struct FetchLimits {
  std::uint64_t max_manifest_bytes = 1024 * 1024;
  // For a package that declares no length, and the most one may declare.
  std::uint64_t max_package_bytes = 256ull * 1024 * 1024;
  // Longest wait for a response head, redirects included, and for the next byte of a body:
  // the launcher's waits on any server.
  std::chrono::milliseconds head_timeout = downloader::ServerTimeouts{}.head_timeout;
  std::chrono::milliseconds stall_timeout = downloader::ServerTimeouts{}.stall_timeout;
};

// Asks each endpoint in turn (with "Accept: application/json") until one gives an answer that
// `read_answer` accepts. Fails with the last endpoint's failure, or
// "no update endpoint is configured" when `endpoints` is empty. Only https endpoints are
// asked, and an answer that came from elsewhere (a redirect off https) is refused. An answer
// that declares more than `limits.max_manifest_bytes` fails with "the update manifest is larger
// than N bytes" before its body is read; one that turns out longer, or stalls, fails with the
// client's "error decoding response body".
std::expected<std::optional<Release>, std::string> check_for_update(
    const http::Client& client, const std::vector<std::string>& endpoints,
    const BuildTarget& target, const FetchLimits& limits = {});

// The downloaded package: a private file, removed when its last owner drops it.
using TempFile = os::TempFile;

struct DownloadProgress {
  // Once, when the response head has arrived: the declared length, if any.
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  // For every piece of the body written to the file.
  std::function<void(std::uint64_t chunk_length)> chunk;
};

// Streams `url` into a new file in `directory` (readable by its owner only) through the body
// pump (transfer/pump.h), each chunk written on the blocking pool. Fails, leaving no file, when
//   `url`, or the address a redirect led to, is not https (before any body is read):
//     "the update package address `URL` does not use HTTPS"
//   the status is outside 200 to 299: "the update package download answered with status N"
//   the declared length is above `limits.max_package_bytes` (before any body is read):
//     "the update package declares N bytes, more than the M bytes an update may have"
//   more bytes arrive than declared: "the update package is longer than the N bytes it declared"
//   no length is declared and more than the maximum arrive:
//     "the update package is larger than M bytes"
//   the transfer fails or stalls (the client's text) or the file cannot be written.
std::expected<std::unique_ptr<TempFile>, std::string> download_package(
    const http::Client& client, const std::string& url, const std::filesystem::path& directory,
    const DownloadProgress& progress, const FetchLimits& limits = {});

}  // namespace launcher_lib::updater
