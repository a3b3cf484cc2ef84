#include "downloader/zip/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "downloader/zip/names.h"
#include "os/error.h"
#include "os/file.h"

namespace launcher_lib::downloader::zip {

std::string io_error(std::string_view text) {
  return fmt::format("i/o error: {}", text);
}
std::string invalid_archive(std::string_view detail) {
  return fmt::format("invalid Zip archive: {}", detail);
}
std::string unsupported_archive(std::string_view detail) {
  return fmt::format("unsupported Zip archive: {}", detail);
}

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// A central-directory record is at most the fixed part plus three 16-bit lengths.
constexpr std::size_t kMaxRecordSize = kCentralHeaderSize + 3 * 0xFFFF;

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Reads exactly buffer.size() bytes at `offset`. Error: the reader's description.
std::expected<void, std::string> read_at(int fd, std::uint64_t offset,
                                         std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const auto n = os::pread_some(fd, buffer.data() + done, buffer.size() - done, offset + done);
    if (!n)
      return std::unexpected(io_error(os::error_text(n.error())));
    if (*n == 0)
      return std::unexpected(io_error("unexpected end of file"));
    done += *n;
  }
  return {};
}

struct EndRecords {
  std::uint64_t count = 0;
  std::uint64_t cd_offset = 0;
  std::uint64_t cd_size = 0;
  std::uint64_t cd_end_limit = 0;  // the directory must end at or before this offset
};

// The last bytes of a file: where an end record and its comment may lie.
struct Tail {
  std::vector<std::uint8_t> bytes;
  std::uint64_t start = 0;  // file offset of bytes[0]
};

std::expected<Tail, std::string> read_tail(int fd, std::uint64_t file_size) {
  // The end record is the last 22 bytes plus a comment of at most 65,535 bytes.
  Tail tail;
  tail.bytes.resize(std::min<std::uint64_t>(file_size, kEndSize + 0xFFFF));
  tail.start = file_size - tail.bytes.size();
  if (auto r = read_at(fd, tail.start, tail.bytes); !r)
    return std::unexpected(r.error());
  return tail;
}

// Offsets in `tail` of the end-record signatures whose comment fits in the file, the last
// one first.
std::vector<std::size_t> end_candidates(const Tail& tail) {
  std::vector<std::size_t> found;
  if (tail.bytes.size() < kEndSize)
    return found;
  const auto& t = tail.bytes;
  for (std::size_t i = t.size() - kEndSize + 1; i-- > 0;) {
    if (le32(&t[i]) == kEndSignature && i + kEndSize + le16(&t[i + 20]) <= t.size())
      found.push_back(i);
  }
  return found;
}

// What the classic end record at `end_offset` (its bytes at `end`) says.
EndRecords classic_records(const std::uint8_t* end, std::uint64_t end_offset) {
  EndRecords records;
  records.count = le16(end + 10);
  records.cd_size = le32(end + 12);
  records.cd_offset = le32(end + 16);
  records.cd_end_limit = end_offset;
  return records;
}

// What the ZIP64 end record says that the locator in front of `end_offset` points at; none
// when no locator signature stands there.
std::optional<std::expected<EndRecords, std::string>> zip64_records(int fd,
                                                                    std::uint64_t end_offset) {
  if (end_offset < kZip64LocatorSize)
    return std::nullopt;
  std::uint8_t locator[kZip64LocatorSize];
  if (auto r = read_at(fd, end_offset - kZip64LocatorSize, locator); !r)
    return std::unexpected(r.error());
  if (le32(locator) != kZip64LocatorSignature)
    return std::nullopt;
  const std::uint64_t zip64_offset = le64(locator + 8);
  if (zip64_offset > end_offset - kZip64LocatorSize ||
      end_offset - kZip64LocatorSize - zip64_offset < kZip64EndSize)
    return std::unexpected(invalid_archive("bad ZIP64 end of central directory locator"));
  std::uint8_t zip64[kZip64EndSize];
  if (auto r = read_at(fd, zip64_offset, zip64); !r)
    return std::unexpected(r.error());
  if (le32(zip64) != kZip64EndSignature)
    return std::unexpected(invalid_archive("bad ZIP64 end of central directory record"));
  EndRecords records;
  records.count = le64(zip64 + 32);
  records.cd_size = le64(zip64 + 40);
  records.cd_offset = le64(zip64 + 48);
  records.cd_end_limit = zip64_offset;
  return records;
}

std::expected<void, std::string> check_bounds(const EndRecords& records) {
  if (records.cd_offset > records.cd_end_limit ||
      records.cd_size > records.cd_end_limit - records.cd_offset)
    return std::unexpected(invalid_archive("central directory lies outside the file"));
  if (records.count > records.cd_size / kCentralHeaderSize)
    return std::unexpected(invalid_archive("entry count does not fit the central directory"));
  return {};
}

}  // namespace

// ---- RangeReader ----------------------------------------------------------------------------

RangeReader::RangeReader(int fd, std::uint64_t offset, std::uint64_t size,
                         std::span<std::uint8_t> buffer)
    : fd_(fd), position_(offset), end_(offset + size), buffer_(buffer) {}

std::expected<void, std::string> RangeReader::fill(std::size_t want) {
  // Keep the unread tail, then read until `want` bytes are buffered or the range ends.
  if (used_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + used_, filled_ - used_);
    filled_ -= used_;
    used_ = 0;
  }
  while (filled_ < want && position_ < end_) {
    const std::size_t room = std::min<std::uint64_t>(buffer_.size() - filled_, end_ - position_);
    const auto n = os::pread_some(fd_, buffer_.data() + filled_, room, position_);
    if (!n)
      return std::unexpected(os::error_text(n.error()));
    if (*n == 0)
      return std::unexpected(std::string("unexpected end of file"));
    filled_ += *n;
    position_ += *n;
  }
  return {};
}

std::expected<std::span<const std::uint8_t>, std::string> RangeReader::next() {
  if (used_ == filled_) {
    used_ = filled_ = 0;
    if (auto r = fill(1); !r)
      return std::unexpected(r.error());
  }
  std::span<const std::uint8_t> out(buffer_.data() + used_, filled_ - used_);
  used_ = filled_;
  return out;
}

std::expected<std::span<const std::uint8_t>, std::string> RangeReader::take(std::size_t n) {
  if (filled_ - used_ < n) {
    if (auto r = fill(n); !r)
      return std::unexpected(r.error());
    if (filled_ - used_ < n)
      return std::unexpected(std::string("unexpected end of data"));
  }
  std::span<const std::uint8_t> out(buffer_.data() + used_, n);
  used_ += n;
  return out;
}

// ---- CentralDirectoryCursor ----------------------------------------------------------------

CentralDirectoryCursor::CentralDirectoryCursor(int fd, std::uint64_t offset, std::uint64_t size)
    : buffer_(std::min<std::uint64_t>(size, 2 * kMaxRecordSize)),
      reader_(fd, offset, size, buffer_) {}

std::expected<Entry, std::string> CentralDirectoryCursor::next() {
  const auto bad = [] { return invalid_archive("bad central directory entry"); };
  if (reader_.remaining() < kCentralHeaderSize)
    return std::unexpected(bad());
  const auto fixed = reader_.take(kCentralHeaderSize);
  if (!fixed)
    return std::unexpected(io_error(fixed.error()));
  const std::uint8_t* h = fixed->data();
  if (le32(h) != kCentralHeaderSignature)
    return std::unexpected(bad());

  Entry entry;
  entry.flags = le16(h + 8);
  entry.method = le16(h + 10);
  entry.crc32 = le32(h + 16);
  entry.compressed_size = le32(h + 20);
  entry.uncompressed_size = le32(h + 24);
  const std::size_t name_length = le16(h + 28);
  const std::size_t extra_length = le16(h + 30);
  const std::size_t comment_length = le16(h + 32);
  entry.local_header_offset = le32(h + 42);

  // `take` may move the buffer, so the fixed part is read before the variable part.
  const std::size_t variable_length = name_length + extra_length + comment_length;
  if (reader_.remaining() < variable_length)
    return std::unexpected(bad());
  const auto variable = reader_.take(variable_length);
  if (!variable)
    return std::unexpected(io_error(variable.error()));
  const std::uint8_t* v = variable->data();
  entry.name = decode_entry_name(std::string_view(reinterpret_cast<const char*>(v), name_length),
                                 entry.flags & kFlagUtf8);

  // The ZIP64 field holds, in this order, each of the three 32-bit values that is saturated.
  const bool need_uncompressed = entry.uncompressed_size == 0xFFFFFFFF;
  const bool need_compressed = entry.compressed_size == 0xFFFFFFFF;
  const bool need_offset = entry.local_header_offset == 0xFFFFFFFF;
  const std::uint8_t* extra = v + name_length;
  for (std::size_t pos = 0; pos + 4 <= extra_length;) {
    const std::uint16_t id = le16(extra + pos);
    const std::size_t size = le16(extra + pos + 2);
    pos += 4;
    if (size > extra_length - pos)
      break;
    if (id == kZip64ExtraId) {
      std::size_t field = 0;
      const auto take64 = [&](std::uint64_t& value) {
        if (field + 8 > size)
          return false;
        value = le64(extra + pos + field);
        field += 8;
        return true;
      };
      if ((need_uncompressed && !take64(entry.uncompressed_size)) ||
          (need_compressed && !take64(entry.compressed_size)) ||
          (need_offset && !take64(entry.local_header_offset)))
        return std::unexpected(invalid_archive("bad ZIP64 extra field"));
      return entry;
    }
    pos += size;
  }
  return entry;
}

// ---- Archive --------------------------------------------------------------------------------

std::expected<Archive, std::string> Archive::open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(io_error(os::error_text(errno)));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < kEndSize)
    return std::unexpected(invalid_archive("no end of central directory record found"));
  auto tail = read_tail(fd, file_size);
  if (!tail)
    return std::unexpected(tail.error());

  // Every record is checked now, so a broken directory fails before anything is unpacked.
  const auto checked = [&](const EndRecords& records) -> std::expected<Archive, std::string> {
    if (auto bounds = check_bounds(records); !bounds)
      return std::unexpected(bounds.error());
    Archive archive(fd, file_size, records.count, records.cd_offset, records.cd_size);
    auto cursor = archive.entries();
    for (std::uint64_t i = 0; i < archive.size(); ++i) {
      if (auto entry = cursor.next(); !entry)
        return std::unexpected(entry.error());
    }
    return archive;
  };
  // One end record, through its ZIP64 records when a locator stands in front of it. Bytes
  // that only look like a locator (the end of the last file name may hold them) lead to no
  // valid ZIP64 record; the classic record alone then decides, and when it fails too the
  // ZIP64 failure is the one reported.
  const auto from_end_record = [&](std::size_t at) -> std::expected<Archive, std::string> {
    const std::uint64_t end_offset = tail->start + at;
    const EndRecords classic = classic_records(&tail->bytes[at], end_offset);
    auto zip64 = zip64_records(fd, end_offset);
    if (!zip64)
      return checked(classic);
    std::expected<Archive, std::string> through_zip64 =
        *zip64 ? checked(**zip64) : std::unexpected(std::move(zip64->error()));
    if (through_zip64)
      return through_zip64;
    if (auto alone = checked(classic))
      return alone;
    return through_zip64;
  };

  // A signature found from the end may lie inside a comment (which may even hold another
  // archive): the candidates are tried in turn, and a really malformed archive is reported
  // with what the candidate nearest the end gave.
  std::optional<std::string> first_failure;
  for (const std::size_t at : end_candidates(*tail)) {
    auto archive = from_end_record(at);
    if (archive)
      return archive;
    if (!first_failure)
      first_failure = std::move(archive.error());
  }
  return std::unexpected(
      first_failure.value_or(invalid_archive("no end of central directory record found")));
}

CentralDirectoryCursor Archive::entries() const {
  return CentralDirectoryCursor(fd_, cd_offset_, cd_size_);
}

std::expected<EntryData, std::string> Archive::open_entry(const Entry& entry) const {
  if (entry.flags & kFlagEncrypted)
    return std::unexpected(unsupported_archive("Password required to decrypt file"));
  switch (entry.method) {
    case kStored:
    case kDeflate:
    case kDeflate64:
    case kBzip2:
    case kLzma:
    case kZstd:
    case kXz:
      break;
    default:
      return std::unexpected(unsupported_archive("Compression method not supported"));
  }
  if (entry.local_header_offset > file_size_ ||
      file_size_ - entry.local_header_offset < kLocalHeaderSize)
    return std::unexpected(invalid_archive("local file header lies outside the file"));
  std::uint8_t header[kLocalHeaderSize];
  if (auto r = read_at(fd_, entry.local_header_offset, header); !r)
    return std::unexpected(r.error());
  if (le32(header) != kLocalHeaderSignature)
    return std::unexpected(invalid_archive("bad local file header"));
  const std::uint64_t data_offset =
      entry.local_header_offset + kLocalHeaderSize + le16(header + 26) + le16(header + 28);
  if (data_offset > file_size_ || entry.compressed_size > file_size_ - data_offset)
    return std::unexpected(invalid_archive("entry data lies outside the file"));
  return EntryData{data_offset, entry.compressed_size};
}

}  // namespace launcher_lib::downloader::zip
