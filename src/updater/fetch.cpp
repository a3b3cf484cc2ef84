/*
 * Both calls send a request with the limits' timeouts, refuse a final address that is not https,
 * and test any declared length before reading the body. check_for_update tries endpoints in order
 * and keeps the latest failure text. download_package streams the body into a temporary file
 * through a size bound, a file sink and a per-chunk progress stage.
 */
#include "updater/fetch.h"

#include <fmt/format.h>

#include "http/status.h"
#include "os/error.h"
#include "transfer/pump.h"
#include "transfer/stages.h"

namespace launcher_lib::updater {

std::expected<std::optional<Release>, std::string> check_for_update(
    const http::Client& client, const std::vector<std::string>& endpoints,
    const BuildTarget& target, const FetchLimits& limits) {
  // Returned only when the loop never runs; every endpoint that fails overwrites it.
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
    // The final address is checked because a redirect can leave https after the first request.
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
    // An undeclared length passes the test above, so read_all's cap is what bounds such a body.
    auto body = response->read_all(limits.max_manifest_bytes);
    if (!body) {
      failure = body.error();
      continue;
    }
    // A failure from read_answer moves on to the next endpoint like any other.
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
  // Checking before the request keeps a plain-http address from being fetched at all.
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
  if (!http::is_success(response->status()))
    return std::unexpected(
        fmt::format("the update package download answered with status {}", response->status()));
  const auto declared = response->content_length();
  if (declared > limits.max_package_bytes)
    return std::unexpected(
        fmt::format("the update package declares {} bytes, more than the {} bytes an update may "
                    "have",
                    *declared, limits.max_package_bytes));

  auto created = os::TempFile::create(directory, "launcher-update-", ".deb");
  if (!created)
    return std::unexpected(fmt::format("cannot create the update file in {}: {}",
                                       directory.string(), os::error_text(created.error())));
  // From here on, every early return drops file and with it the temporary file, so a failed
  // download leaves none.
  auto file = std::make_unique<TempFile>(std::move(*created));

  if (progress.started)
    progress.started(declared);
  // Never more than declared, and never more than the maximum.
  transfer::SizeBound bound(declared.value_or(limits.max_package_bytes), [&](std::uint64_t) {
    // The byte count is ignored. Example: with 5000 declared, the chunk that would reach 5001
    // bytes fails with the declared-length text; with none declared, the maximum is named.
    return declared ? fmt::format("the update package is longer than the {} bytes it declared",
                                  *declared)
                    : fmt::format("the update package is larger than {} bytes",
                                  limits.max_package_bytes);
  });
  // The sink takes over the descriptor, while file still removes the temporary file if it is
  // dropped.
  transfer::FileSink sink(std::move(file->fd()), {.write = "cannot write the update file: ",
                                                  .close = "cannot write the update file: "});
  // Step 0: a report for every chunk, once it is written.
  transfer::Progress chunks(declared.value_or(0), 0, [&](const transfer::ProgressReport& report) {
    // With no declared length the total is 0, which only affects the exact-total test, since step
    // 0 reports every chunk anyway.
    if (progress.chunk)
      progress.chunk(report.since_last);
  });
  // The bound comes first so an oversize chunk is never written, and progress comes last so it
  // reports only written chunks. Only the failure text is kept, whichever side failed.
  if (auto pumped = transfer::pump(*response, {&bound, &sink, &chunks}); !pumped)
    return std::unexpected(std::move(pumped.error().text));
  // The file is handed back only after a successful close.
  if (auto closed = sink.close(); !closed)
    return std::unexpected(std::move(closed.error()));
  return file;
}

}  // namespace launcher_lib::updater
