#include "updater/fetch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace launcher_lib::updater {

TempFile::~TempFile() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::expected<std::optional<Release>, std::string> check_for_update(
    const http::Client& client, const std::vector<std::string>& endpoints,
    const BuildTarget& target, const FetchLimits& limits) {
  std::string failure = "no update endpoint is configured";
  for (const auto& endpoint : endpoints) {
    auto url = endpoint_url(endpoint, target);
    if (!url) {
      failure = url.error();
      continue;
    }
    http::RequestOptions options;
    options.headers.push_back({"Accept", "application/json"});
    options.head_timeout = limits.head_timeout;
    options.stall_timeout = limits.stall_timeout;
    auto response = client.get(*url, options);
    if (!response) {
      failure = response.error();
      continue;
    }
    if (!is_https_address(response->url())) {
      failure = fmt::format("the update endpoint `{}` does not use HTTPS", response->url());
      continue;
    }
    // A declared length says at once why the answer is refused; one that shows only while it
    // arrives ends the read as a body error.
    if (response->content_length() > limits.max_manifest_bytes) {
      failure =
          fmt::format("the update manifest is larger than {} bytes", limits.max_manifest_bytes);
      continue;
    }
    auto body = response->read_all(limits.max_manifest_bytes);
    if (!body) {
      failure = body.error();
      continue;
    }
    auto answer = read_answer(response->status(), *body, target);
    if (answer)
      return answer;
    failure = answer.error();
  }
  return std::unexpected(failure);
}

std::expected<std::unique_ptr<TempFile>, std::string> download_package(
    const http::Client& client, const std::string& url, const std::filesystem::path& directory,
    const DownloadProgress& progress, const FetchLimits& limits) {
  const auto not_https = [](std::string_view address) {
    return std::unexpected(
        fmt::format("the update package address `{}` does not use HTTPS", address));
  };
  if (!is_https_address(url))
    return not_https(url);
  http::RequestOptions options;
  options.head_timeout = limits.head_timeout;
  options.stall_timeout = limits.stall_timeout;
  auto response = client.get(url, options);
  if (!response)
    return std::unexpected(response.error());
  if (!is_https_address(response->url()))
    return not_https(response->url());
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(
        fmt::format("the update package download answered with status {}", response->status()));
  const auto declared = response->content_length();
  if (declared > limits.max_package_bytes)
    return std::unexpected(
        fmt::format("the update package declares {} bytes, more than the {} bytes an update may "
                    "have",
                    *declared, limits.max_package_bytes));

  std::string pattern = (directory / "launcher-update-XXXXXX.deb").string();
  int fd = mkostemps(pattern.data(), 4, O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot create the update file in {}: {}",
                                       directory.string(), std::strerror(errno)));
  auto file = std::make_unique<TempFile>(pattern);

  if (progress.started)
    progress.started(declared);
  // Never more than declared, and never more than the maximum.
  const std::uint64_t limit = declared.value_or(limits.max_package_bytes);
  std::uint64_t received = 0;
  auto write_body = [&]() -> std::expected<void, std::string> {
    for (;;) {
      auto chunk = response->next_chunk();
      if (!chunk)
        return std::unexpected(chunk.error());
      if (!*chunk)
        return {};
      const std::string& data = **chunk;
      received += data.size();
      if (received > limit)
        return std::unexpected(
            declared ? fmt::format("the update package is longer than the {} bytes it declared",
                                   *declared)
                     : fmt::format("the update package is larger than {} bytes",
                                   limits.max_package_bytes));
      for (std::size_t done = 0; done < data.size();) {
        ssize_t wrote = write(fd, data.data() + done, data.size() - done);
        if (wrote < 0 && errno == EINTR)
          continue;
        if (wrote < 0)
          return std::unexpected(
              fmt::format("cannot write the update file: {}", std::strerror(errno)));
        done += static_cast<std::size_t>(wrote);
      }
      if (progress.chunk)
        progress.chunk(data.size());
    }
  };
  auto written = write_body();
  if (close(fd) != 0 && written)
    return std::unexpected(fmt::format("cannot write the update file: {}", std::strerror(errno)));
  if (!written)
    return std::unexpected(written.error());
  return file;
}

}  // namespace launcher_lib::updater
