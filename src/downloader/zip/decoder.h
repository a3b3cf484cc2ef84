// Decoders of an entry's compressed bytes, one per method: stored, Deflate (zlib, raw),
// Deflate64 (ours), BZIP2 (libbz2), LZMA (liblzma, with the ZIP method's own 9-byte header),
// Zstandard (libzstd) and XZ (liblzma). Each pulls its input from a `RangeReader` over the
// entry's data and keeps only bounded state, so no entry is ever held whole in memory.
//
// A decoder belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "downloader/zip/archive.h"

namespace launcher_lib::downloader::zip {

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Writes the next decompressed bytes into `out` and gives their count, which is 0 only at
  // the end of the data. Error: a text for the fault (a read error, corrupt or truncated
  // data, a stream that needs too much memory).
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
};

// A decoder for `method` (one of `Method`) reading from `input`. `uncompressed_size` is the
// size the central directory records; only LZMA data without an end marker depends on it.
std::unique_ptr<Decoder> make_decoder(std::uint16_t method, RangeReader& input,
                                      std::uint64_t uncompressed_size);

// The text for compressed data that stops before its stream ends.
inline constexpr const char* kTruncatedData = "compressed data ends early";

}  // namespace launcher_lib::downloader::zip
