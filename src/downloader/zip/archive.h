// A ZIP archive read from an open file: the end records (ZIP64 included), the central
// directory and the local headers. The reader never holds more than one central-directory
// record and one bounded buffer in memory, whatever the archive's size or entry count.
//
// Errors are the reader's descriptions: "i/o error: {}" (reading the file failed, with the
// operating-system error), "invalid Zip archive: {}" (a malformed structure, with a detail)
// and "unsupported Zip archive: {}" ("Password required to decrypt file", "Compression method
// not supported").
//
// One archive object and its cursors belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_lib::downloader::zip {

std::string io_error(std::string_view text);
std::string invalid_archive(std::string_view detail);
std::string unsupported_archive(std::string_view detail);

inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;

// Method numbers this reader decodes.
enum Method : std::uint16_t {
  kStored = 0,
  kDeflate = 8,
  kDeflate64 = 9,
  kBzip2 = 12,
  kLzma = 14,
  kZstd = 93,
  kXz = 95,
};

// One central-directory record, sizes and offset taken from its ZIP64 field where present.
struct Entry {
  std::string name;  // decoded: UTF-8 when flagged, code page 437 otherwise
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

// Where an entry's compressed bytes lie in the file.
struct EntryData {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Reads a byte range of the file sequentially through a caller-owned buffer.
class RangeReader {
 public:
  RangeReader(int fd, std::uint64_t offset, std::uint64_t size, std::span<std::uint8_t> buffer);

  // The next bytes of the range (at most the buffer's size), empty at its end. Error: the
  // operating-system error text, or a text for a file that ends early.
  std::expected<std::span<const std::uint8_t>, std::string> next();
  // Exactly `n` next bytes (n <= buffer size), or an error; a range that ends early is an
  // error too.
  std::expected<std::span<const std::uint8_t>, std::string> take(std::size_t n);
  std::uint64_t remaining() const { return end_ - position_ + (filled_ - used_); }

 private:
  std::expected<void, std::string> fill(std::size_t want);

  int fd_;
  std::uint64_t position_;  // file offset of the next byte to read into the buffer
  std::uint64_t end_;
  std::span<std::uint8_t> buffer_;
  std::size_t used_ = 0;    // bytes of the buffer already handed out
  std::size_t filled_ = 0;  // bytes of the buffer holding data
};

class Archive;

// Walks the central directory from its first record, one record at a time.
class CentralDirectoryCursor {
 public:
  // The next record, or an error description. Call at most `Archive::size()` times.
  std::expected<Entry, std::string> next();

 private:
  friend class Archive;
  CentralDirectoryCursor(int fd, std::uint64_t offset, std::uint64_t size);

  std::vector<std::uint8_t> buffer_;
  RangeReader reader_;
};

class Archive {
 public:
  // Reads the end records and checks every central-directory record of `fd` (not owned; it
  // must stay open while the archive is used). Error: a description as above.
  static std::expected<Archive, std::string> open(int fd);

  std::uint64_t size() const { return entry_count_; }

  // A cursor at the first record; records come in central-directory order, so the k-th
  // call of `next()` gives entry k.
  CentralDirectoryCursor entries() const;

  // Opens `entry` for reading: refuses an encrypted entry or an unknown method, reads its
  // local header and gives where its data lies. Error: a description as above.
  std::expected<EntryData, std::string> open_entry(const Entry& entry) const;

 private:
  Archive(int fd, std::uint64_t file_size, std::uint64_t count, std::uint64_t cd_offset,
          std::uint64_t cd_size)
      : fd_(fd),
        file_size_(file_size),
        entry_count_(count),
        cd_offset_(cd_offset),
        cd_size_(cd_size) {}

  int fd_;
  std::uint64_t file_size_;
  std::uint64_t entry_count_;
  std::uint64_t cd_offset_;
  std::uint64_t cd_size_;
};

}  // namespace launcher_lib::downloader::zip
