// The engine's shared records: the manifest with its entries, the local file map and the
// staged update. Reading and writing their JSON forms lives in manifest.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace launcher_lib::downloader {

struct ManifestEntry {
  std::uint64_t size = 0;
  std::string hash;  // MD5, lower-case hexadecimal

  bool operator==(const ManifestEntry&) const = default;
};

struct ArchiveEntry {
  std::string name;
  std::uint64_t size = 0;
  std::string hash;

  bool operator==(const ArchiveEntry&) const = default;
};

struct Manifest {
  std::uint32_t version = 0;
  // Relative path ("/" separated) -> entry; looked up by exact text, no order.
  std::unordered_map<std::string, ManifestEntry> files;
  ArchiveEntry archive;

  bool operator==(const Manifest&) const = default;
};

// Relative path ("/" separated) -> size and lower-case MD5 of a local file; looked up by exact
// text, no order (a check of 100,000 files against the manifest is 100,000 lookups).
using LocalFileMap = std::unordered_map<std::string, ManifestEntry>;

// How long the launcher waits on a server, for every request the engine and the self-updater
// make: the launcher runs with these defaults, tests shorten them. Without them a server that
// accepts and stays silent would keep a request, and the install lock with it, for ever.
struct ServerTimeouts {
  // The response head, redirects included; a server that sends none by then fails the request
  // like a server that cannot be reached.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // The next byte of a body once its head arrived (a redirect's body too).
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
};

// An archive that was downloaded and verified while the game ran, waiting to be applied.
// Dropping one frees memory only; its files stay on disk.
struct StagedUpdate {
  std::filesystem::path archive_path;
  Manifest manifest;
  std::filesystem::path temp_dir;
};

}  // namespace launcher_lib::downloader
