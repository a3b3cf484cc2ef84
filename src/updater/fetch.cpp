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
    const BuildTarget& target) {
  std::string failure = "no update endpoint is configured";
  for (const auto& endpoint : endpoints) {
    auto url = endpoint_url(endpoint, target);
    if (!url) {
      failure = url.error();
      continue;
    }
    http::RequestOptions options;
    options.headers.push_back({"Accept", "application/json"});
    auto response = client.get(*url, options);
    if (!response) {
      failure = response.error();
      continue;
    }
    if (!response->url().starts_with("https://")) {
      failure = fmt::format("the update endpoint `{}` does not use HTTPS", response->url());
      continue;
    }
    auto body = response->read_all();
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
    const DownloadProgress& progress) {
  auto response = client.get(url);
  if (!response)
    return std::unexpected(response.error());
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(
        fmt::format("the update package download answered with status {}", response->status()));

  std::string pattern = (directory / "launcher-update-XXXXXX.deb").string();
  int fd = mkostemps(pattern.data(), 4, O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot create the update file in {}: {}",
                                       directory.string(), std::strerror(errno)));
  auto file = std::make_unique<TempFile>(pattern);
  auto fail = [&](std::string text) -> std::expected<std::unique_ptr<TempFile>, std::string> {
    close(fd);
    return std::unexpected(std::move(text));
  };

  if (progress.started)
    progress.started(response->content_length());
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk)
      return fail(chunk.error());
    if (!*chunk)
      break;
    const std::string& data = **chunk;
    for (std::size_t done = 0; done < data.size();) {
      ssize_t wrote = write(fd, data.data() + done, data.size() - done);
      if (wrote < 0 && errno == EINTR)
        continue;
      if (wrote < 0)
        return fail(fmt::format("cannot write the update file: {}", std::strerror(errno)));
      done += static_cast<std::size_t>(wrote);
    }
    if (progress.chunk)
      progress.chunk(data.size());
  }
  if (close(fd) != 0)
    return std::unexpected(fmt::format("cannot write the update file: {}", std::strerror(errno)));
  return file;
}

}  // namespace launcher_lib::updater
