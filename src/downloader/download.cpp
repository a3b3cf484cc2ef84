#include "downloader/download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <concepts>
#include <utility>

#include <fmt/format.h>

#include "downloader/event_payloads.h"
#include "downloader/scan.h"
#include "http/status.h"
#include "os/error.h"
#include "os/file.h"
#include "runtime/runtime.h"
#include "transfer/pump.h"
#include "transfer/stages.h"

namespace launcher_lib::downloader {

namespace {

namespace fs = std::filesystem;

std::string size_mismatch(std::uint64_t expected, std::uint64_t got) {
  return fmt::format("Archive size mismatch: expected {} bytes, got {} bytes", expected, got);
}

// The proof of what was stored, `stored` bytes: the size first, then the MD5, which `digest`
// gives only when it is asked for (reading a file back is not worth it once its size is wrong).
template <std::invocable Digest>
std::expected<void, std::string> prove(const ArchiveEntry& archive, std::uint64_t stored,
                                       Digest digest) {
  if (stored != archive.size)
    return std::unexpected(size_mismatch(archive.size, stored));
  auto hash = digest();
  if (!hash)
    return std::unexpected(fmt::format("Failed to hash archive: {}", hash.error()));
  if (*hash != archive.hash)
    return std::unexpected(
        fmt::format("Archive hash mismatch: expected {}, got {}", archive.hash, *hash));
  return {};
}

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

std::expected<fs::path, std::string> download_archive(
    const http::Client& client, std::string_view base_url, const ArchiveEntry& archive,
    const fs::path& temp_dir, const AppHandle& app, const ServerTimeouts& timeouts) {
  // The name comes from the server; it may only ever name a file inside the temporary
  // directory.
  if (!plain_file_name(archive.name))
    return std::unexpected(
        fmt::format("Archive name is not a plain file name: {:?}", archive.name));
  const std::string url = fmt::format("{}/{}?hash={}", base_url, archive.name, archive.hash);
  const fs::path archive_path = temp_dir / archive.name;

  http::RequestOptions options;
  options.head_timeout = timeouts.head_timeout;
  options.stall_timeout = timeouts.stall_timeout;
  auto response = client.get(url, options);
  if (!response)
    return std::unexpected(fmt::format("HTTP request failed: {}", response.error()));
  if (!http::is_success(response->status()))
    return std::unexpected(fmt::format("HTTP {}", http::status_line(response->status())));
  const std::uint64_t total = response->content_length().value_or(archive.size);

  // O_NONBLOCK: a FIFO standing there fails at once instead of waiting for a reader; on a
  // regular file it changes nothing.
  auto opened = runtime::blocking([&archive_path]() -> std::expected<os::Fd, std::string> {
    auto fd = os::open(archive_path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
    if (!fd)
      return std::unexpected(os::error_text(fd.error()));
    return std::move(*fd);
  });
  if (!opened)
    return std::unexpected(fmt::format("Failed to create temp file: {}", opened.error()));

  // A body longer than the manifest's archive can only fail the size check: it ends at the
  // bound, before its excess reaches the disk. The digest takes what was written, so the
  // stored file is proved without reading it back.
  transfer::SizeBound bound(archive.size,
                            [&](std::uint64_t got) { return size_mismatch(archive.size, got); });
  transfer::Md5Digest digest;  // while each chunk is written
  transfer::FileSink file(std::move(*opened), {.write = "Write error: ", .close = "Flush error: "},
                          &digest);
  transfer::Progress progress(total, kProgressStep, [&](const transfer::ProgressReport& report) {
    emit_download_progress(app, DownloadProgress{
                                    .received = report.received,
                                    .total = report.total,
                                    .speed = report.speed,
                                });
  });
  auto stored = transfer::pump(*response, {&bound, &file, &progress});
  if (!stored)
    return std::unexpected(stored.error().source == transfer::PumpFailure::Source::body
                               ? fmt::format("Stream error: {}", stored.error().text)
                               : std::move(stored.error().text));
  response = std::unexpected(std::string());  // the connection goes back to the pool now
  if (auto closed = file.close(); !closed)
    return std::unexpected(std::move(closed.error()));

  if (auto proved = prove(archive, *stored, [&] { return digest.hex(); }); !proved)
    return std::unexpected(std::move(proved.error()));
  return archive_path;
}

std::expected<void, std::string> prove_archive(const fs::path& path, const ArchiveEntry& archive) {
  auto size = runtime::blocking([&path]() -> std::uint64_t {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  });
  return prove(archive, size.value_or(0), [&] { return hash_file(path); });
}

}  // namespace launcher_lib::downloader
