#include "downloader/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "downloader/events.h"
#include "downloader/scan.h"
#include "http/status.h"
#include "os/error.h"
#include "runtime/runtime.h"

namespace launcher_lib::downloader {

namespace {

namespace fs = std::filesystem;

// The archive file while it is written; closed on every path.
class ArchiveFile {
 public:
  explicit ArchiveFile(int fd) : fd_(fd) {}
  ArchiveFile(ArchiveFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ArchiveFile& operator=(ArchiveFile&&) = delete;
  ~ArchiveFile() {
    if (fd_ >= 0)
      ::close(fd_);
  }

  // Writes all of `data`, or fails with the text of the failed write.
  std::expected<void, std::string> write_all(std::string_view data) const {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return std::unexpected(os::error_text(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Nothing is buffered in the process; closing is where a delayed write error shows.
  std::expected<void, std::string> close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) == 0 || errno == EINTR)
      return {};
    return std::unexpected(os::error_text(errno));
  }

 private:
  int fd_;
};

std::string size_mismatch(std::uint64_t expected, std::uint64_t got) {
  return fmt::format("Archive size mismatch: expected {} bytes, got {} bytes", expected, got);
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
  options.stall_timeout = timeouts.stall_timeout;
  auto response = client.get(url, options);
  if (!response)
    return std::unexpected(fmt::format("HTTP request failed: {}", response.error()));
  if (!http::is_success(response->status()))
    return std::unexpected(fmt::format("HTTP {}", http::status_line(response->status())));
  const std::uint64_t total = response->content_length().value_or(archive.size);

  auto opened = runtime::blocking([&archive_path]() -> std::expected<int, std::string> {
    // O_NONBLOCK: a FIFO standing there fails at once instead of waiting for a reader; on a
    // regular file it changes nothing.
    int fd =
        ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
      return std::unexpected(os::error_text(errno));
    return fd;
  });
  if (!opened)
    return std::unexpected(fmt::format("Failed to create temp file: {}", opened.error()));
  ArchiveFile file(*opened);

  std::uint64_t received = 0;
  std::uint64_t last_reported = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk)
      return std::unexpected(fmt::format("Stream error: {}", chunk.error()));
    if (!*chunk)
      break;
    const std::string& data = **chunk;
    // A body longer than the manifest's archive can only fail the size check: it ends here,
    // before its excess reaches the disk.
    if (data.size() > archive.size - received)
      return std::unexpected(size_mismatch(archive.size, received + data.size()));
    if (auto written = runtime::blocking([&] { return file.write_all(data); }); !written)
      return std::unexpected(fmt::format("Write error: {}", written.error()));
    received += data.size();
    if (received - last_reported > kProgressStep || received == total) {
      last_reported = received;
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      const double seconds = elapsed.count();
      emit_download_progress(app, DownloadProgress{
                                      .received = received,
                                      .total = total,
                                      .speed = seconds > 0 ? received / seconds : 0.0,
                                  });
    }
  }
  if (auto closed = runtime::blocking([&] { return file.close(); }); !closed)
    return std::unexpected(fmt::format("Flush error: {}", closed.error()));
  response = std::unexpected(std::string());  // the connection goes back to the pool now

  if (auto proved = prove_archive(archive_path, archive); !proved)
    return std::unexpected(std::move(proved.error()));
  return archive_path;
}

std::expected<void, std::string> prove_archive(const fs::path& path, const ArchiveEntry& archive) {
  auto size = runtime::blocking([&path]() -> std::uint64_t {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  });
  const std::uint64_t stored = size.value_or(0);
  if (stored != archive.size)
    return std::unexpected(size_mismatch(archive.size, stored));

  auto digest = hash_file(path);
  if (!digest)
    return std::unexpected(fmt::format("Failed to hash archive: {}", digest.error()));
  if (*digest != archive.hash)
    return std::unexpected(
        fmt::format("Archive hash mismatch: expected {}, got {}", archive.hash, *digest));
  return {};
}

}  // namespace launcher_lib::downloader
