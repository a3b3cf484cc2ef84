// The engine's shared records: the manifest with its entries, the local file map and the
// staged update. Reading and writing their JSON forms lives in manifest.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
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

// Relative path ("/" separated) -> size and lower-case MD5 of a local file. Ordered by byte
// order of the path.
using LocalFileMap = std::map<std::string, ManifestEntry>;

// An archive that was downloaded and verified while the game ran, waiting to be applied.
// Dropping one frees memory only; its files stay on disk.
struct StagedUpdate {
  std::filesystem::path archive_path;
  Manifest manifest;
  std::filesystem::path temp_dir;
};

}  // namespace launcher_lib::downloader
