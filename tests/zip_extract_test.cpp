// ZIP extraction against archives made by real tools (zip, 7z, Python's zipfile, zstd) and
// small hand-built archives that each show one fault.
#include "downloader/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "downloader/zip/archive.h"
#include "downloader/zip/names.h"
#include "support/file_tree.h"

namespace fs = std::filesystem;
namespace dl = launcher_lib::downloader;
namespace zip = launcher_lib::downloader::zip;

namespace {

// ---- helpers ----------------------------------------------------------------------------

class TempDir {
 public:
  // Makes a fresh directory under the system temporary path; mkdtemp rewrites the XXXXXX in place,
  // which is why the pattern lives in a mutable string.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zip_extract_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // The error_code overload is used so that a failed removal in the destructor cannot throw.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the file's whole content as raw bytes through its stream buffer, so binary content and NUL
// bytes come back unchanged.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates any missing parent directories first and truncates, so the helper also replaces an
// existing file with exactly `content`.
void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// "ok", or the error text.
std::string text(const std::expected<void, std::string>& result) {
  return result ? "ok" : result.error();
}

int sh(const std::string& command) {
  return std::system(command.c_str());
}

std::string quote(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Prefers 7zz, then 7z under /usr/bin, and otherwise leaves the bare name for the shell to look up
// on its PATH.
std::string seven_zip() {
  for (const char* candidate : {"/usr/bin/7zz", "/usr/bin/7z"})
    if (fs::exists(candidate))
      return candidate;
  return "7z";
}

// Every file and directory below `root`: relative path -> content, or "<dir>".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to root and std::map sorts them, so two snapshots compare equal
  // whatever order the iterator visited entries in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : read_file(e.path());
  }
  return out;
}

// Text that compresses but is not trivial, crossing the extractor's chunk sizes.
std::string sample_text(std::size_t size, unsigned seed) {
  // A fixed seed makes the text the same for the same size and seed on every run; the last word is
  // cut so the length is exactly `size`.
  std::mt19937 rng(seed);
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
  std::string s;
  while (s.size() < size)
    s += words[rng() % 6];
  s.resize(size);
  return s;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  // Each char keeps only the low byte of a 32-bit draw, which gives bytes that hardly compress.
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s)
    c = static_cast<char>(rng());
  return s;
}

std::uint32_t crc_of(std::string_view data) {
  // zlib's crc32 started from 0 gives the CRC-32 that ZIP headers store for the uncompressed
  // content.
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string raw_deflate(std::string_view data) {
  // Negative window bits make zlib write a raw Deflate stream with no zlib header or trailer, the
  // form ZIP method 8 stores. deflateBound sizes the buffer so one Z_FINISH call can finish the
  // stream, and the result is then cut to total_out.
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// ---- a writer of hand-made archives -----------------------------------------------------

struct RawEntry {
  std::string name;   // the name's bytes as stored
  std::string data;   // the bytes as stored (compressed when the method compresses)
  std::string plain;  // the content, for the CRC and the uncompressed size
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> crc;  // default: the CRC of `plain`
  std::string extra;                 // extra field of both headers
  bool zip64 = false;                // sizes and offset only in a ZIP64 extra field
};

RawEntry stored(std::string name, std::string content) {
  // Method 0 keeps the content as it is, so the stored bytes and the plain content are the same.
  RawEntry e;
  e.name = std::move(name);
  e.data = content;
  e.plain = std::move(content);
  return e;
}

RawEntry deflated(std::string name, std::string content) {
  RawEntry e;
  e.name = std::move(name);
  e.data = raw_deflate(content);
  e.plain = std::move(content);
  e.method = 8;
  return e;
}

// Appends little-endian integers and raw bytes; each call returns *this so that header fields
// chain in the order the file holds them.
class Bytes {
 public:
  Bytes& u16(std::uint64_t v) { return put(v, 2); }
  Bytes& u32(std::uint64_t v) { return put(v, 4); }
  Bytes& u64(std::uint64_t v) { return put(v, 8); }
  Bytes& raw(std::string_view s) {
    s_.append(s);
    return *this;
  }
  const std::string& str() const { return s_; }
  std::size_t size() const { return s_.size(); }

 private:
  // Writes the n low bytes of v, least significant first; e.g. u16(0x0800) appends 0x00 and then
  // 0x08.
  Bytes& put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
      s_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string s_;
};

// An archive of `entries`; `zip64_end` adds the ZIP64 end records and saturates the
// classic end record's counts.
std::string build_zip(const std::vector<RawEntry>& entries, bool zip64_end = false) {
  // Each entry's local header and data go into `file`, while its central directory record is
  // gathered in `directory` with the offset of that local header. The directory is then appended
  // after all data, followed by the end records.
  Bytes file;
  Bytes directory;
  for (const RawEntry& e : entries) {
    // The offset is taken before the local header is written, so the directory record points at
    // the header's first byte.
    const std::uint64_t offset = file.size();
    const std::uint32_t crc = e.crc.value_or(crc_of(e.plain));
    std::string extra = e.extra;
    // A ZIP64 entry gets an extra field with tag 0x0001 and 24 bytes: the uncompressed size, the
    // compressed size and the header offset, in that order, placed before any extra the caller
    // gave.
    if (e.zip64)
      extra = Bytes().u16(0x0001).u16(24).u64(e.plain.size()).u64(e.data.size()).u64(offset).str() +
              extra;
    // With ZIP64 the 32-bit size and offset fields hold 0xFFFFFFFF, so a reader must take the real
    // values from the extra field.
    const std::uint64_t csize = e.zip64 ? 0xFFFFFFFF : e.data.size();
    const std::uint64_t usize = e.zip64 ? 0xFFFFFFFF : e.plain.size();
    // Version 20 and a zero time and date; the same CRC and sizes go into the local header and the
    // directory record.
    file.u32(0x04034b50).u16(20).u16(e.flags).u16(e.method).u16(0).u16(0).u32(crc);
    file.u32(csize).u32(usize).u16(e.name.size()).u16(extra.size()).raw(e.name).raw(extra);
    file.raw(e.data);
    // The directory record repeats the local header's flags, method, CRC, sizes, name and extra,
    // with a zero comment length, disk number and attributes.
    directory.u32(0x02014b50).u16(0x031E).u16(20).u16(e.flags).u16(e.method).u16(0).u16(0);
    directory.u32(crc).u32(csize).u32(usize).u16(e.name.size()).u16(extra.size()).u16(0);
    directory.u16(0).u16(0).u32(0).u32(e.zip64 ? 0xFFFFFFFF : offset).raw(e.name).raw(extra);
  }
  const std::uint64_t cd_offset = file.size();
  file.raw(directory.str());
  // With zip64_end, the ZIP64 end record holds the real entry count, directory size and offset,
  // and the locator points at that record. The classic record saturates its counts to 0xFFFF and
  // its size and offset to 0xFFFFFFFF, so only a reader that follows the locator can find the
  // directory.
  if (zip64_end) {
    const std::uint64_t zip64_offset = file.size();
    // The record is 56 bytes in all: 4 + 8 + 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8. The 44 counts what
    // follows its signature and this 8-byte size field.
    file.u32(0x06064b50).u64(44).u16(45).u16(45).u32(0).u32(0);
    file.u64(entries.size()).u64(entries.size()).u64(directory.size()).u64(cd_offset);
    // The locator gives disk 0, the ZIP64 record's offset, and a total of one disk.
    file.u32(0x07064b50).u32(0).u64(zip64_offset).u32(1);
    file.u32(0x06054b50).u16(0).u16(0).u16(0xFFFF).u16(0xFFFF);
    file.u32(0xFFFFFFFF).u32(0xFFFFFFFF).u16(0);
  } else {
    // Without ZIP64, the counts, directory size and directory offset are written straight into
    // their 16- and 32-bit fields.
    file.u32(0x06054b50).u16(0).u16(0).u16(entries.size()).u16(entries.size());
    file.u32(directory.size()).u32(cd_offset).u16(0);
  }
  return file.str();
}

// The methods of an archive's entries, read with our own reader.
std::vector<std::uint16_t> methods_of(const fs::path& archive) {
  // Opens the archive with the library's own reader and takes one entry from its cursor per
  // counted entry; an archive that does not open gives an empty list, which fails the caller's
  // method check.
  const int fd = ::open(archive.c_str(), O_RDONLY);
  std::vector<std::uint16_t> out;
  if (auto a = zip::Archive::open(fd)) {
    auto cursor = a->entries();
    for (std::uint64_t i = 0; i < a->size(); ++i)
      out.push_back(cursor.next()->method);
  }
  ::close(fd);
  return out;
}

class ZipExtract : public ::testing::Test {
 protected:
  // The umask is set to 022 for each test and restored afterwards, because extracted files and
  // directories take their modes from it.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // Writes the bytes under the test's temporary directory; calls that keep the default name
  // replace the previous archive.
  fs::path archive(const std::string& bytes, const std::string& name = "test.zip") {
    const fs::path p = tmp_.path() / name;
    write_file(p, bytes);
    return p;
  }
  // Not created here: several tests check whether the extraction itself creates it.
  fs::path dest() const { return tmp_.path() / "install"; }

  TempDir tmp_;
  mode_t old_umask_ = 0;
};

// ---- archives from real tools -----------------------------------------------------------

struct ToolCase {
  const char* label;
  std::string command;   // run in the source tree; {out} is the archive's path
  std::uint16_t method;  // the method the big file must have been written with
};

// Lets gtest print the case's label instead of the struct's raw bytes in test names and failure
// messages.
void PrintTo(const ToolCase& c, std::ostream* os) {
  *os << c.label;
}

// Python's zipfile, writing every file under the current directory with `compression`.
std::string python_zip(const char* compression) {
  // The doubled braces leave a literal {out} in the command for the test to replace. Directories
  // are written as entries too, so the empty directory of the source tree is in the archive.
  return fmt::format(
      "/usr/bin/python3 -c \"import os, zipfile, sys\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.{}) as z:\n"
      "  for root, dirs, files in os.walk('.'):\n"
      "    for d in dirs: z.write(os.path.join(root, d))\n"
      "    for f in files: z.write(os.path.join(root, f))\n"
      "\" {{out}}",
      compression);
}

// The fixture supplies the temporary directory and umask, while the parameter supplies the tool
// command and the method to check for.
class RealToolArchives : public ZipExtract, public ::testing::WithParamInterface<ToolCase> {};

// Builds a tree with a text file of 3 << 19 = 1,572,864 bytes, a small one, text around noise, an
// empty file and an empty directory. It then archives the tree with the case's tool from inside it
// and requires the extraction to match it byte for byte.
TEST_P(RealToolArchives, UnpackToTheSourceTree) {
  const fs::path src = tmp_.path() / "src";
  write_file(src / "data" / "big.txt", sample_text(3 << 19, 1));
  write_file(src / "data" / "small.txt", sample_text(5000, 2));
  // Incompressible bytes between text: encoders switch to stored blocks and back.
  write_file(src / "mixed.bin",
             sample_text(100000, 7) + random_bytes(100000, 8) + sample_text(100000, 9));
  write_file(src / "empty.txt", "");
  fs::create_directories(src / "empty-dir");
  const fs::path out = tmp_.path() / "made.zip";

  std::string command = GetParam().command;
  // The placeholder is five characters long, so this swaps exactly "{out}" for the quoted path.
  command.replace(command.find("{out}"), 5, quote(out));
  ASSERT_EQ(sh("cd " + quote(src) + " && " + command + " >/dev/null"), 0) << command;
  const auto methods = methods_of(out);
  // One entry with the case's method is enough; the other entries of the same archive may use
  // other methods.
  ASSERT_NE(std::find(methods.begin(), methods.end(), GetParam().method), methods.end())
      << "the fixture does not use the method under test";

  ASSERT_EQ(text(dl::extract_zip(out, dest())), "ok");
  EXPECT_EQ(snapshot(dest()), snapshot(src));
}

// The expected numbers are the ZIP method IDs the labels name. The two LZMA cases differ only in
// whether 7-Zip writes an end marker.
INSTANTIATE_TEST_SUITE_P(
    Methods, RealToolArchives,
    ::testing::Values(
        ToolCase{"zip_stored", "zip -q -r -0 {out} .", 0},
        ToolCase{"zip_deflate", "zip -q -r {out} .", 8},
        ToolCase{"zip_bzip2", "zip -q -r -Z bzip2 {out} .", 12},
        ToolCase{"sevenzip_deflate64", seven_zip() + " a -bd -tzip -mm=Deflate64 {out} .", 9},
        ToolCase{"sevenzip_bzip2", seven_zip() + " a -bd -tzip -mm=BZip2 {out} .", 12},
        ToolCase{"sevenzip_lzma_end_marker", seven_zip() + " a -bd -tzip -mm=LZMA:eos=on {out} .",
                 14},
        ToolCase{"sevenzip_lzma_no_end_marker",
                 seven_zip() + " a -bd -tzip -mm=LZMA:eos=off {out} .", 14},
        ToolCase{"sevenzip_xz", seven_zip() + " a -bd -tzip -mm=XZ {out} .", 95},
        ToolCase{"python_bzip2", python_zip("ZIP_BZIP2"), 12},
        ToolCase{"python_lzma", python_zip("ZIP_LZMA"), 14}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ZipExtract, LzmaFlagsDistinguishTheTwoSevenZipFixtures) {
  // Guards the fixtures above: bit 1 says whether an end marker is present.
  const fs::path src = tmp_.path() / "src";
  write_file(src / "f.txt", sample_text(100000, 3));
  for (const auto& [option, flag] : {std::pair{"eos=on", 2}, std::pair{"eos=off", 0}}) {
    const fs::path out = tmp_.path() / fmt::format("{}.zip", option);
    ASSERT_EQ(sh(fmt::format("cd {} && {} a -bd -tzip -mm=LZMA:{} {} f.txt >/dev/null", quote(src),
                             seven_zip(), option, quote(out))),
              0);
    const int fd = ::open(out.c_str(), O_RDONLY);
    // Opened with the library's reader, so the flags checked are those this reader reports for the
    // first entry.
    auto a = zip::Archive::open(fd);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->entries().next()->flags & 2, flag) << option;
    ::close(fd);
  }
}

TEST_F(ZipExtract, ZstandardEntryFromTheZstdTool) {
  // 2 << 20 = 2,097,152 bytes of text. The zstd tool's whole output becomes the entry's data under
  // method 93, while build_zip takes the CRC from the plain text, so the frame must decode to
  // exactly that text.
  const std::string content = sample_text(2 << 20, 4);
  write_file(tmp_.path() / "plain", content);
  ASSERT_EQ(sh(fmt::format("zstd -q -f -o {} {}", quote(tmp_.path() / "plain.zst"),
                           quote(tmp_.path() / "plain"))),
            0);
  RawEntry e;
  e.name = "game/data.bin";
  e.data = read_file(tmp_.path() / "plain.zst");
  e.plain = content;
  e.method = 93;
  ASSERT_EQ(text(dl::extract_zip(archive(build_zip({e})), dest())), "ok");
  EXPECT_EQ(read_file(dest() / "game/data.bin"), content);
}

TEST_F(ZipExtract, Zip64WithMoreThan65535Entries) {
  // 65,539 entries with unsafe names (skipped cheaply) and one file last: a reader that
  // trusts the classic 16-bit count never reaches it.
  const fs::path out = tmp_.path() / "many.zip";
  ASSERT_EQ(sh("/usr/bin/python3 -c \"import zipfile, sys\n"
               "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
               "  for i in range(65539): z.writestr('../skip%d' % i, b'')\n"
               "  z.writestr('last.txt', b'the last entry')\n\" " +
               quote(out)),
            0);
  ASSERT_EQ(text(dl::extract_zip(out, dest())), "ok");
  EXPECT_EQ(read_file(dest() / "last.txt"), "the last entry");
  // Names that begin with ../ are skipped, so nothing lands in the directory above the
  // destination.
  EXPECT_FALSE(fs::exists(tmp_.path() / "skip0"));
}

TEST_F(ZipExtract, Zip64ExtraFieldsAndEndRecords) {
  // Both entries keep their sizes and offsets only in ZIP64 extra fields, and the archive ends in
  // ZIP64 end records. A 70,000-byte deflated entry and a 3-byte stored one must be found through
  // those fields alone.
  RawEntry a = deflated("a.txt", sample_text(70000, 5));
  a.zip64 = true;
  RawEntry b = stored("b.txt", "bee");
  b.zip64 = true;
  ASSERT_EQ(text(dl::extract_zip(archive(build_zip({a, b}, true)), dest())), "ok");
  EXPECT_EQ(read_file(dest() / "a.txt"), a.plain);
  EXPECT_EQ(read_file(dest() / "b.txt"), "bee");
}

// ---- Deflate64 length code 285 and distance codes 30/31 ---------------------------------

// Writes a fixed-Huffman Deflate64 block: Huffman codes most significant bit first, extra
// bits least significant bit first.
class BitWriter {
 public:
  // Writes value's n low bits starting from bit 0.
  void bits(std::uint32_t value, int n) {
    for (int i = 0; i < n; ++i)
      put((value >> i) & 1);
  }
  void code(std::uint32_t code, int n) {
    for (int i = n - 1; i >= 0; --i)
      put((code >> i) & 1);
  }
  // Fixed Huffman codes of the literal/length alphabet: 0–143 take 8 bits from 0x30, 144–255 take
  // 9 bits from 0x190, 256–279 take 7 bits from 0, and 280 up take 8 bits from 0xC0. For example,
  // symbol 285 is written as 0xC5 in 8 bits.
  void literal_length(int symbol) {
    if (symbol < 144)
      code(0x30 + symbol, 8);
    else if (symbol < 256)
      code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
      code(symbol - 256, 7);
    else
      code(0xC0 + symbol - 280, 8);
  }
  // Pads with zero bits up to the next byte boundary, where a stored block's length fields must
  // begin; nothing is written when the count is already 0.
  void align() {
    while (count_ != 0)
      put(0);
  }
  // Flushes a partly filled last byte, whose unused high bits stay zero.
  std::string finish() {
    if (count_ > 0)
      out_.push_back(static_cast<char>(current_));
    return out_;
  }

 private:
  // Fills each byte from its least significant bit upward, the order in which Deflate is read.
  void put(unsigned bit) {
    current_ |= bit << count_;
    if (++count_ == 8) {
      out_.push_back(static_cast<char>(current_));
      current_ = 0;
      count_ = 0;
    }
  }
  std::string out_;
  unsigned current_ = 0;
  int count_ = 0;
};

TEST_F(ZipExtract, Deflate64StoredBlockLongLengthsAndFarDistances) {
  // Builds a non-final stored block, then a final fixed-code block with 100 literals and three
  // long matches, and computes the expected output alongside.
  struct Match {
    std::uint32_t length, distance;
  };
  // Each match: length code 285 (3 + 16 extra bits) and a distance code, emitted below.
  const std::vector<Match> matches = {{60003, 100}, {5000, 50153}, {40000, 33000}};
  std::string expected;
  BitWriter w;
  const std::string stored_bytes = "a stored block first, ";
  w.bits(0, 1);  // not final
  w.bits(0, 2);  // stored
  w.align();
  w.bits(static_cast<std::uint32_t>(stored_bytes.size()), 16);
  // The second field is the length XOR 0xFFFF: the 22-byte text gives 0x0016 and then 0xFFE9.
  w.bits(static_cast<std::uint32_t>(stored_bytes.size()) ^ 0xFFFF, 16);
  for (const char c : stored_bytes)
    w.bits(static_cast<unsigned char>(c), 8);
  expected += stored_bytes;
  w.bits(1, 1);  // final block
  w.bits(1, 2);  // fixed codes
  for (int i = 0; i < 100; ++i) {
    // (i * 37 + 11) % 251 spreads byte values below 251 across both the 8-bit and the 9-bit
    // literal codes.
    const auto byte = static_cast<unsigned char>((i * 37 + 11) % 251);
    w.literal_length(byte);
    expected.push_back(static_cast<char>(byte));
  }
  // Writes the 5-bit fixed distance code and its 14 or 5 extra bits, and covers only the three
  // kinds of distance this test uses.
  const auto distance_code = [&](std::uint32_t d) {
    if (d == 100) {  // code 13: base 97, 5 extra bits
      w.code(13, 5);
      w.bits(d - 97, 5);
    } else if (d >= 49153) {  // code 31
      w.code(31, 5);
      w.bits(d - 49153, 14);
    } else {  // code 30: base 32769
      w.code(30, 5);
      w.bits(d - 32769, 14);
    }
  };
  for (const Match& m : matches) {
    w.literal_length(285);
    w.bits(m.length - 3, 16);
    distance_code(m.distance);
    // Copies one byte at a time from `distance` back, so a match longer than its distance repeats
    // bytes it has just produced. The 60003-byte match at distance 100 depends on this.
    for (std::uint32_t i = 0; i < m.length; ++i)
      expected.push_back(expected[expected.size() - m.distance]);
  }
  // Symbol 256 ends the final block and with it the stream.
  w.literal_length(256);

  RawEntry e;
  e.name = "d64.bin";
  e.data = w.finish();
  e.plain = expected;
  // Method 9 makes the extractor decode the data as Deflate64.
  e.method = 9;
  ASSERT_EQ(text(dl::extract_zip(archive(build_zip({e})), dest())), "ok");
  EXPECT_EQ(read_file(dest() / "d64.bin"), expected);
}

// A match may reach back exactly the 64 KiB window, and no further than the output so far;
// codes outside the tables and damaged blocks are errors, never reads past the window.
TEST_F(ZipExtract, Deflate64WindowEdgeAndDamagedStreams) {
  // 65,536 random bytes fill the window exactly, so a distance of 65536 reaches the very first
  // byte written.
  const std::string history = random_bytes(65536, 11);
  // Writes one stored block with its header bits, alignment, length and complement, and then the
  // bytes themselves.
  const auto stored_block = [](BitWriter& w, std::string_view bytes, bool final) {
    w.bits(final ? 1 : 0, 1);
    w.bits(0, 2);
    w.align();
    w.bits(static_cast<std::uint32_t>(bytes.size()), 16);
    w.bits(static_cast<std::uint32_t>(bytes.size()) ^ 0xFFFF, 16);
    for (const char c : bytes)
      w.bits(static_cast<unsigned char>(c), 8);
  };
  const auto fixed_block = [](BitWriter& w) {
    w.bits(1, 1);
    w.bits(1, 2);
  };
  // Length 300 (code 285) at distance 65536 (code 31 with all 14 extra bits set).
  const auto far_match = [](BitWriter& w) {
    w.literal_length(285);
    w.bits(300 - 3, 16);
    w.code(31, 5);
    w.bits(65536 - 49153, 14);
  };

  struct Case {
    const char* label;
    std::function<void(BitWriter&)> write;
    std::string error;  // empty: the entry unpacks to `plain`
  };
  // In the first case, two stored blocks of 40,000 and 25,536 bytes give 65,536 bytes of output.
  // The match then copies 300 bytes from 65,536 back, the first 300 of history, which is why the
  // expected content is history followed by its first 300 bytes.
  const std::vector<Case> cases = {
      {"distance_of_the_whole_window",
       [&](BitWriter& w) {
         stored_block(w, std::string_view(history).substr(0, 40000), false);
         stored_block(w, std::string_view(history).substr(40000), false);
         fixed_block(w);
         far_match(w);
         w.literal_length(256);
       },
       ""},
      {"distance_beyond_the_output",
       [&](BitWriter& w) {
         // Only 65,535 bytes come before the match, one fewer than its distance.
         stored_block(w, std::string_view(history).substr(0, 65535), false);
         fixed_block(w);
         far_match(w);
         w.literal_length(256);
       },
       "invalid Deflate64 data: distance too far back"},
      {"length_symbol_286",
       [&](BitWriter& w) {
         // Symbol 286 has a fixed code but no length. A distance code and symbol 256 follow only
         // to complete the stream.
         fixed_block(w);
         w.literal_length('x');
         w.literal_length(286);
         w.code(0, 5);
         w.literal_length(256);
       },
       "invalid Deflate64 data: invalid length code"},
      {"block_type_3",
       [&](BitWriter& w) {
         // A final block of type 3, which no block type uses.
         w.bits(1, 1);
         w.bits(3, 2);
       },
       "invalid Deflate64 data: invalid block type"},
      {"stored_length_complement_wrong",
       [&](BitWriter& w) {
         w.bits(1, 1);
         w.bits(0, 2);
         w.align();
         // Both length fields hold 5, so the complement check cannot pass.
         w.bits(5, 16);
         w.bits(5, 16);
         for (int i = 0; i < 5; ++i)
           w.bits(0, 8);
       },
       "invalid Deflate64 data: stored block length mismatch"},
      {"stored_block_cut_short",
       [&](BitWriter& w) {
         w.bits(1, 1);
         w.bits(0, 2);
         w.align();
         // The block announces 500 bytes but the stream carries one.
         w.bits(500, 16);
         w.bits(500 ^ 0xFFFF, 16);
         w.bits('a', 8);
       },
       "compressed data ends early"},
      {"no_end_of_block",
       [&](BitWriter& w) {
         // Forty literals and then no symbol 256, so the decoder runs out of input inside the
         // block.
         fixed_block(w);
         for (int i = 0; i < 40; ++i)
           w.literal_length('a' + i % 26);
       },
       "compressed data ends early"},
  };
  for (const Case& c : cases) {
    BitWriter w;
    c.write(w);
    RawEntry e;
    e.name = "d64.bin";
    e.data = w.finish();
    e.method = 9;
    // Only the success case sets plain. The failing cases keep an empty plain, so each expected
    // error has to come from the decoder rather than from a CRC mismatch.
    if (c.error.empty()) {
      e.plain = history + history.substr(0, 300);
      EXPECT_EQ(text(dl::extract_zip(archive(build_zip({e})), dest())), "ok") << c.label;
      EXPECT_EQ(read_file(dest() / "d64.bin"), e.plain) << c.label;
    } else {
      // Decoding errors reach the caller prefixed with "Failed to extract file: ".
      EXPECT_EQ(text(dl::extract_zip(archive(build_zip({e})), dest())),
                "Failed to extract file: " + c.error)
          << c.label;
    }
  }
}

// ---- behaviour of the unpacking ---------------------------------------------------------

TEST_F(ZipExtract, EmptyArchiveWritesNothing) {
  // An archive with no entries succeeds and does not even create the destination directory.
  ASSERT_EQ(text(dl::extract_zip(archive(build_zip({})), dest())), "ok");
  EXPECT_FALSE(fs::exists(dest()));
}

// Files the archive does not name stay untouched, and a named file is replaced whole, so the short
// new content keeps no tail of the longer old one.
TEST_F(ZipExtract, OverwritesListedFilesAndLeavesOthers) {
  write_file(dest() / "keep.txt", "mine");
  write_file(dest() / "data" / "f.txt", "an old and much longer content");
  // Directories visited out of order: each file must land in its own directory.
  const std::vector<RawEntry> entries = {
      stored("data/f.txt", "new"),  stored("deep/er/g.txt", "g"), stored("deep/h.txt", "h"),
      stored("deep/er/i.txt", "i"), stored("only-dir/", ""),      stored("top.txt", "t"),
  };
  ASSERT_EQ(text(dl::extract_zip(archive(build_zip(entries)), dest())), "ok");
  EXPECT_EQ(snapshot(dest()), (std::map<std::string, std::string>{
                                  {"data", "<dir>"},
                                  {"data/f.txt", "new"},
                                  {"deep", "<dir>"},
                                  {"deep/er", "<dir>"},
                                  {"deep/er/g.txt", "g"},
                                  {"deep/er/i.txt", "i"},
                                  {"deep/h.txt", "h"},
                                  {"keep.txt", "mine"},
                                  {"only-dir", "<dir>"},
                                  {"top.txt", "t"},
                              }));
}

// With a digest record, every file written is recorded under its device and inode with the
// MD5 of what it holds on disk: across the hand-over slots (a file of several MiB), for an
// empty file, and for a name written twice (the later content, one record).
TEST_F(ZipExtract, DigestsEveryFileAsWritten) {
  // Seven entries give four files: big/text.txt, big/noise.bin, empty and twice. The directory
  // entry makes no file, ../outside is skipped, and "twice" is written twice into one file.
  const std::vector<RawEntry> entries = {
      deflated("big/text.txt", sample_text(3 * 1024 * 1024 + 17, 1)),
      stored("big/noise.bin", random_bytes(2 * 1024 * 1024, 2)),
      stored("empty", ""),
      stored("dir/", ""),
      stored("twice", "first and longer"),
      stored("../outside", "skipped"),
      deflated("twice", "second"),
  };
  dl::WrittenDigests written;
  ASSERT_EQ(text(dl::extract_zip(archive(build_zip(entries)), dest(), &written)), "ok");
  const auto files = launcher_test::find_regular_files(dest());
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(written.size(), files.size());
  for (const auto& rel : files) {
    struct stat st {};
    ASSERT_EQ(::stat((dest() / rel).c_str(), &st), 0) << rel;
    // Looked up by the stat result of the file on disk, so a name written twice has just the one
    // record of its final content.
    const std::string* hash = written.find(st);
    ASSERT_NE(hash, nullptr) << rel;
    EXPECT_EQ(*hash, launcher_test::md5sum_of(dest() / rel)) << rel;
  }
}

// More data than the unpacker keeps in memory at once, in entries large and small that are
// inflated side by side: every file is written whole, the later of two entries of one name
// wins, and each file's digest is that of its bytes, with and without digesting.
TEST_F(ZipExtract, EntriesInflatedSideBySideAreWrittenInArchiveOrder) {
  // Sixty entries across four directories. i % 15 == 7 picks i = 7, 22, 37 and 52, each about 13
  // MiB of deflated text; the other even ones are deflated text of 1000 + 3000·i bytes, and the
  // odd ones stored noise of 64 KiB + i.
  std::vector<RawEntry> entries;
  for (unsigned i = 0; i < 60; ++i) {
    const std::string name = fmt::format("d{}/f{:02}", i % 4, i);
    if (i % 15 == 7)  // four large ones, 52 MiB in all
      entries.push_back(deflated(name, sample_text(13 * 1024 * 1024 + i, i)));
    else if (i % 2 == 0)
      entries.push_back(deflated(name, sample_text(1000 + 3000 * i, i)));
    else  // just above the small blocks' size
      entries.push_back(stored(name, random_bytes(64 * 1024 + i, i)));
  }
  // A 61st entry reuses d0/f00's name, so the expected map still holds 60 files with the later
  // content, and the digest record must have 60 entries.
  entries.push_back(deflated("d0/f00", "the later entry of this name"));
  std::map<std::string, std::string> expected;
  for (unsigned i = 0; i < 4; ++i)
    expected[fmt::format("d{}", i)] = "<dir>";
  for (const auto& e : entries)
    expected[e.name] = e.plain;
  const fs::path zip = archive(build_zip(entries));

  // Extracts the same archive twice, once with a digest record and once with a null pointer,
  // clearing the destination before each run.
  for (const bool digesting : {true, false}) {
    fs::remove_all(dest());
    dl::WrittenDigests written;
    ASSERT_EQ(text(dl::extract_zip(zip, dest(), digesting ? &written : nullptr)), "ok");
    EXPECT_EQ(snapshot(dest()), expected) << digesting;
    if (!digesting)
      continue;
    EXPECT_EQ(written.size(), 60u);
    for (const auto& [rel, content] : expected) {
      if (content == "<dir>")
        continue;
      struct stat st {};
      ASSERT_EQ(::stat((dest() / rel).c_str(), &st), 0) << rel;
      const std::string* hash = written.find(st);
      ASSERT_NE(hash, nullptr) << rel;
      EXPECT_EQ(*hash, launcher_test::md5sum_of(dest() / rel)) << rel;
    }
  }
}

// A large entry that is slow to inflate, then stored ones that are read at once and fill all
// the memory kept for entries ahead while the large one is written: the large one still goes
// on to its end, every file comes out whole in archive order, the later entry of a name wins,
// and a damaged entry among the stored ones ends the unpacking before any file after it.
TEST_F(ZipExtract, EntryBeingWrittenGoesOnWhileTheLaterOnesFillTheMemory) {
  // A 16 MiB deflated "large" first, then sixteen stored entries of an 8-digit index plus 3.5 MiB
  // of noise each (16 × 3.5 = 56 MiB), and last a short stored "large" that must replace the
  // first.
  std::vector<RawEntry> entries = {deflated("large", sample_text(16 * 1024 * 1024, 1))};
  const std::string noise = random_bytes(3584 * 1024, 2);
  for (unsigned i = 0; i < 16; ++i)  // 56 MiB, more than the unpacker keeps
    entries.push_back(stored(fmt::format("s{:02}", i), fmt::format("{:08}", i) + noise));
  entries.push_back(stored("large", "the later entry of this name"));
  std::map<std::string, std::string> whole;
  for (const auto& e : entries)
    whole[e.name] = e.plain;

  // entries[12] is the stored s11. The broken archive should leave the first "large" and s00
  // through s11, the damaged one included with its bytes, and nothing after it.
  RawEntry& damaged = entries[12];
  std::map<std::string, std::string> up_to_damaged = {{"large", entries[0].plain}};
  for (std::size_t i = 1; i <= 12; ++i)
    up_to_damaged[entries[i].name] = entries[i].plain;
  const fs::path intact = archive(build_zip(entries), "intact.zip");
  // `damaged` refers into `entries`, so the wrong CRC reaches only the second build.
  damaged.crc = 0x12345678;
  const fs::path broken = archive(build_zip(entries), "broken.zip");

  for (const bool digesting : {true, false}) {
    dl::WrittenDigests written;
    fs::remove_all(dest());
    ASSERT_EQ(text(dl::extract_zip(intact, dest(), digesting ? &written : nullptr)), "ok");
    EXPECT_EQ(snapshot(dest()), whole) << digesting;
  }
  fs::remove_all(dest());
  dl::WrittenDigests written;
  EXPECT_EQ(text(dl::extract_zip(broken, dest(), &written)),
            "Failed to extract file: Invalid checksum");
  // "large" keeps its 16 MiB content, because the later entry of that name comes after the damaged
  // one and is never written.
  EXPECT_EQ(snapshot(dest()), up_to_damaged);
}

TEST_F(ZipExtract, ModesComeFromTheUmaskAndLinksBecomeFiles) {
  // Zips an executable script, a 0700 directory and a symlink stored as a link by zip -y. Under
  // umask 027 the file comes out 0640 and the directory 0750, that is 0666 and 0777 less the umask
  // rather than the recorded modes, and the link becomes a file holding its target's path.
  const fs::path src = tmp_.path() / "src";
  write_file(src / "run.sh", "#!/bin/sh\n");
  fs::permissions(src / "run.sh", fs::perms(0755));
  fs::create_directories(src / "private");
  fs::permissions(src / "private", fs::perms(0700));
  fs::create_symlink("/etc/passwd", src / "link");
  const fs::path out = tmp_.path() / "modes.zip";
  ASSERT_EQ(sh("cd " + quote(src) + " && zip -q -r -y " + quote(out) + " run.sh private link"), 0);

  ::umask(027);
  ASSERT_EQ(text(dl::extract_zip(out, dest())), "ok");
  // lstat, so the "link" entry is judged by what was created on disk and not by anything it might
  // point to.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
  };
  EXPECT_EQ(mode(dest() / "run.sh") & 07777, 0640u);
  EXPECT_EQ(mode(dest() / "private") & 07777, 0750u);
  EXPECT_TRUE(S_ISREG(mode(dest() / "link")));
  EXPECT_EQ(read_file(dest() / "link"), "/etc/passwd");
}

TEST_F(ZipExtract, NamesAreDecodedByTheirFlag) {
  // Flag bit 0x0800 marks a name as UTF-8; without it the name's bytes are taken as code page 437
  // and converted to UTF-8.
  RawEntry cp437 = stored("caf\x82-\x80\x9c.txt", "cp437");  // é, Ç, £
  RawEntry utf8 = stored("\xC3\xA9t\xC3\xA9.txt", "utf8");
  utf8.flags = 0x0800;
  // A name flagged as UTF-8 but holding invalid bytes is still extracted, with those bytes
  // replaced in the file name.
  RawEntry broken = stored("bad\xFF\xC3.txt", "broken");
  broken.flags = 0x0800;
  // A Unicode Path extra field naming another file is not used.
  RawEntry with_extra = stored("header-name.txt", "extra");
  const std::string other = "other.txt";
  // The field's size counts the version byte, the four-byte zero CRC and the name: 5 + 9 = 14.
  with_extra.extra = Bytes().u16(0x7075).u16(5 + other.size()).raw("\x01").u32(0).raw(other).str();
  ASSERT_EQ(text(dl::extract_zip(archive(build_zip({cp437, utf8, broken, with_extra})), dest())),
            "ok");
  EXPECT_EQ(read_file(dest() / "caf\xC3\xA9-\xC3\x87\xC2\xA3.txt"), "cp437");
  EXPECT_EQ(read_file(dest() / "\xC3\xA9t\xC3\xA9.txt"), "utf8");
  EXPECT_EQ(read_file(dest() / "bad\xEF\xBF\xBD\xEF\xBF\xBD.txt"), "broken");
  EXPECT_EQ(read_file(dest() / "header-name.txt"), "extra");
  EXPECT_FALSE(fs::exists(dest() / "other.txt"));
}

// Backslash is an ordinary character in a name, so "win\" becomes a directory of that name and
// "a\b.txt" a single file, with no directory "a".
TEST_F(ZipExtract, BackslashNames) {
  ASSERT_EQ(text(dl::extract_zip(
                archive(build_zip({stored("win\\", ""), stored("a\\b.txt", "ab")})), dest())),
            "ok");
  EXPECT_TRUE(fs::is_directory(dest() / "win\\"));
  EXPECT_EQ(read_file(dest() / "a\\b.txt"), "ab");
  EXPECT_FALSE(fs::exists(dest() / "a"));
}

// Absolute names, names that climb out of the destination and names holding a NUL byte are skipped
// without an error. A name that goes down and back up stays inside, and "." parts are dropped.
TEST_F(ZipExtract, UnsafeNamesAreSkipped) {
  const std::vector<RawEntry> entries = {
      stored("/tmp-abs.txt", "x"),
      stored("../up.txt", "x"),
      stored("a/../../up2.txt", "x"),
      stored(std::string("nul\0.txt", 8), "x"),
      stored("a/../inside.txt", "inside"),
      stored("./b/./c.txt", "c"),
      stored("ok.txt", "ok"),
  };
  ASSERT_EQ(text(dl::extract_zip(archive(build_zip(entries)), dest())), "ok");
  EXPECT_EQ(snapshot(dest()), (std::map<std::string, std::string>{{"a", "<dir>"},
                                                                  {"b", "<dir>"},
                                                                  {"b/c.txt", "c"},
                                                                  {"inside.txt", "inside"},
                                                                  {"ok.txt", "ok"}}));
  EXPECT_FALSE(fs::exists(tmp_.path() / "up.txt"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "up2.txt"));
  EXPECT_FALSE(fs::exists("/tmp-abs.txt"));
}

// A name is accepted if no prefix of it climbs above its start, and it comes back unchanged.
// "a/./../b/.." ends back at the top and passes, while "a/../.." goes one level above and fails.
// Backslashes are not separators here, so "..\x" passes.
TEST_F(ZipExtract, EnclosedNameRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/b.txt", true},     {"a/../b", true},
      {"a/./../b/..", true}, {"./x", true},
      {"a//b", true},        {"C:\\x", true},
      {"..\\x", true},       {"/a", false},
      {"..", false},         {"../a", false},
      {"a/../..", false},    {"./../a", false},
      {"a/../../b", false},  {std::string("a\0b", 3), false},
  };
  for (const auto& [name, safe] : cases) {
    const auto enclosed = zip::enclosed_name(name);
    EXPECT_EQ(enclosed.has_value(), safe) << name;
    if (enclosed) {
      EXPECT_EQ(*enclosed, name) << "an accepted name is returned unchanged";
    }
  }
}

// ---- symbolic links already in the destination ------------------------------------------

TEST_F(ZipExtract, LinksInTheDestinationAreNotFollowed) {
  // Each entry runs into a link already in the destination and fails with the ELOOP text instead
  // of writing through it. Afterwards the outside directory still holds only its untouched file.
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "victim.txt", "untouched");
  fs::create_directories(dest());
  fs::create_directory_symlink(outside, dest() / "dirlink");
  fs::create_symlink(outside / "victim.txt", dest() / "filelink");

  const std::vector<std::pair<RawEntry, std::string>> cases = {
      {stored("dirlink/new.txt", "x"),
       "Failed to create parent dir: Too many levels of symbolic links (os error 40)"},
      {stored("dirlink/sub/", ""),
       "Failed to create dir: Too many levels of symbolic links (os error 40)"},
      {stored("filelink", "x"),
       "Failed to create file: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& [entry, error] : cases) {
    EXPECT_EQ(text(dl::extract_zip(archive(build_zip({entry})), dest())), error) << entry.name;
  }
  EXPECT_EQ(snapshot(outside), (std::map<std::string, std::string>{{"victim.txt", "untouched"}}));
}

// Unlike links inside it, the destination itself may be a link: it is followed and the file lands
// in its target.
TEST_F(ZipExtract, DestinationThatIsALinkIsFollowed) {
  const fs::path real = tmp_.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dest());
  ASSERT_EQ(text(dl::extract_zip(archive(build_zip({stored("f.txt", "f")})), dest())), "ok");
  EXPECT_EQ(read_file(real / "f.txt"), "f");
}

// ---- failures ---------------------------------------------------------------------------

struct FailureCase {
  const char* label;
  std::vector<RawEntry> entries;
  std::string error;
  std::map<std::string, std::string> left;  // what the install directory holds afterwards
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.label;
}

std::vector<FailureCase> failure_cases() {
  // Builds each damaged entry from a valid one by changing a single field, so every case fails for
  // one reason.
  RawEntry bad_crc = stored("bad.txt", "payload");
  bad_crc.crc = 0x12345678;
  RawEntry encrypted = stored("secret.txt", "xxxx");
  encrypted.flags = 0x0001;
  RawEntry unknown = stored("ppmd.txt", "xxxx");
  unknown.method = 98;
  RawEntry truncated = deflated("cut.txt", sample_text(50000, 6));
  // Halving the deflated bytes cuts the stream mid-way; the file is partly written, so only its
  // presence is checked, through "?".
  truncated.data.resize(truncated.data.size() / 2);
  RawEntry corrupt = deflated("corrupt.txt", "hello");
  // Four bytes that the Deflate decoder rejects at its first block header.
  corrupt.data = "\xff\xff\xff\xff";
  RawEntry lzma_bad = stored("l.txt", "x");
  lzma_bad.method = 14;
  // Nine bytes that the LZMA decoder rejects at its header.
  lzma_bad.data = std::string("\x09\x14\x07\x00", 4) + "12345";
  RawEntry empty_bad_crc = stored("empty.txt", "");
  // CRC 1 for empty content: the empty file is created before the check fails.
  empty_bad_crc.crc = 1;
  const RawEntry first = stored("first.txt", "1");
  const std::map<std::string, std::string> only_first = {{"first.txt", "1"}};
  // Many entries on both sides of a damaged one, the later ones inflated ahead of it.
  std::vector<RawEntry> long_archive;
  std::map<std::string, std::string> long_left;
  // Forty deflated entries, with f20 the 21st, 3,000,000 bytes long and carrying a wrong CRC.
  // long_left holds f00 through f20, so entries inflated ahead of the damaged one must never reach
  // the disk.
  for (unsigned i = 0; i < 40; ++i) {
    RawEntry e = deflated(fmt::format("f{:02}", i), sample_text(i == 20 ? 3000000 : 20000, i));
    if (i == 20)
      e.crc = 0x12345678;
    if (i <= 20)
      long_left[e.name] = e.plain;
    long_archive.push_back(std::move(e));
  }
  // As the expected trees show, a decoding or CRC failure leaves the failing entry's file behind,
  // an encrypted or unknown-method entry fails before its file is made, and no later entry is
  // written.
  return {
      {"bad_crc_far_into_a_long_archive", long_archive, "Failed to extract file: Invalid checksum",
       long_left},
      {"bad_crc",
       {first, bad_crc, stored("after.txt", "a")},
       "Failed to extract file: Invalid checksum",
       {{"first.txt", "1"}, {"bad.txt", "payload"}}},
      {"encrypted",
       {first, encrypted, stored("after.txt", "a")},
       "Zip entry error: unsupported Zip archive: Password required to decrypt file",
       only_first},
      {"unsafe_and_encrypted",
       {first,
        [&] {
          // The unsafe name alone would be skipped, yet the expected error is the password one, so
          // encryption is checked before the name.
          RawEntry e = encrypted;
          e.name = "../x";
          return e;
        }()},
       "Zip entry error: unsupported Zip archive: Password required to decrypt file",
       only_first},
      {"unknown_method",
       {first, unknown},
       "Zip entry error: unsupported Zip archive: Compression method not supported",
       only_first},
      {"truncated_data",
       {first, truncated},
       "Failed to extract file: compressed data ends early",
       {{"first.txt", "1"}, {"cut.txt", "?"}}},
      {"corrupt_deflate",
       {first, corrupt},
       "Failed to extract file: invalid Deflate data: invalid block type",
       {{"first.txt", "1"}, {"corrupt.txt", ""}}},
      {"bad_lzma_header",
       {first, lzma_bad},
       "Failed to extract file: invalid LZMA header",
       {{"first.txt", "1"}, {"l.txt", ""}}},
      {"bad_crc_of_an_empty_entry",
       {first, empty_bad_crc},
       "Failed to extract file: Invalid checksum",
       {{"first.txt", "1"}, {"empty.txt", ""}}},
  };
}

class Failures : public ZipExtract, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, StopAtTheFirstErrorAndKeepWhatWasWritten) {
  const FailureCase& c = GetParam();
  EXPECT_EQ(text(dl::extract_zip(archive(build_zip(c.entries)), dest())), c.error);
  auto left = snapshot(dest());
  for (auto& [path, content] : left) {
    const auto it = c.left.find(path);
    // A "?" in the expected map takes the place of the file's actual content, so a partial file of
    // any length matches.
    if (it != c.left.end() && it->second == "?")
      content = "?";  // only its presence matters
  }
  EXPECT_EQ(left, c.left);
}

INSTANTIATE_TEST_SUITE_P(Entries, Failures, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

// End-record signatures that are not the archive's own: the last file name ending in the
// bytes of a ZIP64 locator (Python's zipfile), the classic record's comment holding a whole
// other archive (Python's zipfile), and a name whose false locator points at offset 0 (our
// own builder; the name holds NUL bytes, so that entry itself is skipped).
TEST_F(ZipExtract, FalseEndRecordsArePassedOver) {
  // Python's zipfile makes one archive whose last file name contains the bytes of a ZIP64 locator
  // signature, and another whose comment holds a whole second archive.
  const std::string script =
      "import io, sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1] + '/name.zip', 'w') as z:\n"
      "    z.writestr('first.txt', b'one')\n"
      "    z.writestr('last-PK\\x06\\x07ABCDEFGHIJKLMNOP', b'two')\n"
      "inner = io.BytesIO()\n"
      "with zipfile.ZipFile(inner, 'w') as z:\n"
      "    z.writestr('inner.txt', b'inside')\n"
      "with zipfile.ZipFile(sys.argv[1] + '/comment.zip', 'w') as z:\n"
      "    z.writestr('outer.txt', b'outside')\n"
      "    z.comment = inner.getvalue()\n";
  write_file(tmp_.path() / "make.py", script);
  ASSERT_EQ(sh("/usr/bin/python3 " + quote(tmp_.path() / "make.py") + " " + quote(tmp_.path())), 0);
  // A false locator of 20 bytes: its signature, disk 0, offset 0 and one disk. A reader that took
  // it for the archive's own would look for a ZIP64 record at the start of the file.
  const std::string false_locator = Bytes().u32(0x07064b50).u32(0).u64(0).u32(1).str();
  archive(build_zip({stored("first.txt", "one"), stored("last" + false_locator, "two")}),
          "offset.zip");

  const std::vector<std::pair<const char*, std::map<std::string, std::string>>> cases = {
      {"name.zip",
       {{"first.txt", "one"},
        {"last-PK\x06\x07"
         "ABCDEFGHIJKLMNOP",
         "two"}}},
      {"comment.zip", {{"outer.txt", "outside"}}},
      {"offset.zip", {{"first.txt", "one"}}},
  };
  for (const auto& [name, files] : cases) {
    fs::remove_all(dest());
    ASSERT_EQ(text(dl::extract_zip(tmp_.path() / name, dest())), "ok") << name;
    EXPECT_EQ(snapshot(dest()), files) << name;
  }
}

TEST_F(ZipExtract, ArchiveLevelFailures) {
  // Two stored 4-byte entries with 5-byte names: each local part is 30 + 5 + 4 = 39 bytes, so the
  // directory starts at offset 78.
  const std::string good = build_zip({stored("a.txt", "aaaa"), stored("b.txt", "bbbb")});
  std::string bad_zip64 = build_zip({stored("a.txt", "aaaa")}, true);
  // The classic end record is 22 bytes and the locator 20, so 22 + 20 + 56 = 98 bytes from the end
  // is the first byte of the ZIP64 end record's signature.
  bad_zip64[bad_zip64.size() - 22 - 20 - 56] = 'X';  // the ZIP64 end record's signature
  // directory_cut keeps the first 60 bytes and the 22-byte end record, whose directory at offset
  // 78, 102 bytes long, now lies beyond the 82-byte file.
  const std::vector<std::tuple<const char*, std::optional<std::string>, std::string>> cases = {
      {"missing", std::nullopt, "Failed to open zip: No such file or directory (os error 2)"},
      {"text", "this is not a zip archive at all",
       "Invalid zip archive: invalid Zip archive: no end of central directory record found"},
      {"empty", "",
       "Invalid zip archive: invalid Zip archive: no end of central directory record found"},
      {"cut_in_the_middle", good.substr(0, good.size() / 2),
       "Invalid zip archive: invalid Zip archive: no end of central directory record found"},
      {"directory_cut", good.substr(0, 60) + good.substr(good.size() - 22),
       "Invalid zip archive: invalid Zip archive: central directory lies outside the file"},
      {"zip64_record_broken", bad_zip64,
       "Invalid zip archive: invalid Zip archive: bad ZIP64 end of central directory record"},
  };
  for (const auto& [label, bytes, error] : cases) {
    const fs::path p = tmp_.path() / (std::string(label) + ".zip");
    if (bytes)
      write_file(p, *bytes);
    EXPECT_EQ(text(dl::extract_zip(p, dest())), error) << label;
  }
  // Every case fails before anything is written, so the destination is never created.
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(ZipExtract, WhatStandsInTheWay) {
  // Each entry meets an existing file or directory of the wrong kind, and the error names the step
  // that failed, followed by the system's error text and number.
  fs::create_directories(dest() / "is-dir");
  write_file(dest() / "is-file", "f");
  const std::vector<std::pair<RawEntry, std::string>> cases = {
      {stored("is-dir", "x"), "Failed to create file: Is a directory (os error 21)"},
      {stored("is-file/", ""), "Failed to create dir: File exists (os error 17)"},
      {stored("is-file/sub/", ""), "Failed to create dir: Not a directory (os error 20)"},
      {stored("is-file/x.txt", "x"), "Failed to create parent dir: File exists (os error 17)"},
      {stored("is-file/sub/x.txt", "x"),
       "Failed to create parent dir: Not a directory (os error 20)"},
  };
  for (const auto& [entry, error] : cases)
    EXPECT_EQ(text(dl::extract_zip(archive(build_zip({entry})), dest())), error) << entry.name;
}

TEST_F(ZipExtract, ExtractArchiveRunsOnTheBlockingPoolAndPassesResultsThrough) {
  // extract_archive hands back the ZIP extraction's error text and its success unchanged.
  EXPECT_EQ(text(dl::extract_archive(tmp_.path() / "none.zip", dest())),
            "Failed to open zip: No such file or directory (os error 2)");
  ASSERT_EQ(text(dl::extract_archive(archive(build_zip({stored("x.txt", "x")})), dest())), "ok");
  EXPECT_EQ(read_file(dest() / "x.txt"), "x");
}

}  // namespace
