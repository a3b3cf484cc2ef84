// One attempt at fetching the client archive into the temporary directory.
//
// The archive is requested as "{base}/{name}?hash={hash}" (joined as plain text), its body is
// pumped chunk by chunk into "{temp_dir}/{name}" (transfer/pump.h) and reported with
// `download-progress` events, then what was stored is proved against the manifest: first its
// size, then its MD5. Both are taken as the body is written, every write checked, so the file
// is never read back. The attempt deletes nothing and creates no directory: a partial file
// stays where it was written, and the next attempt truncates it.
//
// Blocks the calling thread (a command's task) until the attempt ends; the file work runs on
// the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "downloader/types.h"
#include "http/client.h"
#include "request.h"

namespace launcher_lib::downloader {

// Progress is reported when more than this many bytes arrived since the last report.
inline constexpr std::uint64_t kProgressStep = 0xffff;

// The path of the stored, proved archive, or one of the texts:
//   "Archive name is not a plain file name: {:?}" (empty, ".", "..", a "/" or a NUL; nothing
//      is sent), "HTTP request failed: {}", "HTTP {}" (status line, for a status outside
//      200..299), "Failed to create temp file: {}", "Stream error: {}", "Write error: {}",
//   "Flush error: {}", "Archive size mismatch: expected {} bytes, got {} bytes" (got = the
//   bytes stored), "Failed to hash archive: {}" (the digest could not be computed),
//   "Archive hash mismatch: expected {}, got {}".
// A response head that does not arrive within `timeouts.head_timeout` fails with "HTTP request
// failed: {}" (the client's "error sending request for url (URL)"), a body that gets no byte
// for `timeouts.stall_timeout` with "Stream error: {}"; a body longer than the archive's
// `size` fails with the size mismatch as soon as its bytes pass it (got = the bytes received
// so far), and nothing beyond `size` is written.
std::expected<std::filesystem::path, std::string> download_archive(
    const http::Client& client, std::string_view base_url, const ArchiveEntry& archive,
    const std::filesystem::path& temp_dir, const AppHandle& app,
    const ServerTimeouts& timeouts = {});

// Proves the file at `path` to be `archive`: its size first ("Archive size mismatch: expected
// {} bytes, got {} bytes"; a size that cannot be read counts as 0), then its MD5 ("Failed to
// hash archive: {}", "Archive hash mismatch: expected {}, got {}").
std::expected<void, std::string> prove_archive(const std::filesystem::path& path,
                                               const ArchiveEntry& archive);

}  // namespace launcher_lib::downloader
