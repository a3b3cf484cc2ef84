// The network side of the self-updater: the update check and the package download, through
// the core's HTTP client (built-in root certificates, host names verified).
//
// Threads: both calls block (task or blocking pool, never the GTK main thread).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"
#include "updater/manifest.h"

namespace launcher_lib::updater {

// Asks each endpoint in turn (with "Accept: application/json") until one gives an answer that
// `read_answer` accepts. Fails with the last endpoint's failure, or
// "no update endpoint is configured" when `endpoints` is empty. Only https endpoints are
// asked, and an answer that came from elsewhere (a redirect off https) is refused.
std::expected<std::optional<Release>, std::string> check_for_update(
    const http::Client& client, const std::vector<std::string>& endpoints,
    const BuildTarget& target);

// A file removed when the last owner drops it.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct DownloadProgress {
  // Once, when the response head has arrived: the declared length, if any.
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  // For every piece of the body written to the file.
  std::function<void(std::uint64_t chunk_length)> chunk;
};

// Streams `url` into a new file in `directory` (readable by its owner only). Fails when the
// status is outside 200 to 299 ("the update package download answered with status N"), the
// transfer fails (the client's text) or the file cannot be written; no file is left then.
std::expected<std::unique_ptr<TempFile>, std::string> download_package(
    const http::Client& client, const std::string& url, const std::filesystem::path& directory,
    const DownloadProgress& progress);

}  // namespace launcher_lib::updater
