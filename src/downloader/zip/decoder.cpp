/*
 * Turns an entry's compressed bytes, pulled chunk by chunk from a RangeReader, into plain bytes
 * through one Decoder per ZIP method. Each decoder borrows the reader by reference, so the reader
 * must outlive it. Each call of read fills as much of the output as it can and returns the count,
 * or 0 once the stream has ended. Input that runs out early is reported as kTruncatedData only on
 * a call that produced nothing, so bytes already decoded are handed over first. Library state is
 * set up in the constructor, or on the first read for liblzma, and released in the destructor.
 */
#include "downloader/zip/decoder.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "downloader/zip/deflate64.h"

namespace launcher_lib::downloader::zip {
namespace {

// XZ data whose dictionary needs more than this is refused rather than allocated.
constexpr std::uint64_t kXzMemoryLimit = 512ull << 20;

using Chunk = std::expected<std::span<const std::uint8_t>, std::string>;

class StoredDecoder final : public Decoder {
 public:
  explicit StoredDecoder(RangeReader& input) : input_(input) {}

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    std::size_t produced = 0;
    while (produced < out.size()) {
      // pending_ points into the reader's buffer, which the next fill overwrites, so next is
      // called only once pending_ is used up.
      if (pending_.empty()) {
        Chunk chunk = input_.next();
        if (!chunk)
          return std::unexpected(chunk.error());
        // The range is exactly the compressed size, so its end is simply the end of the data; this
        // call returns what it copied and later calls return 0.
        if (chunk->empty())
          break;
        pending_ = *chunk;
      }
      // With 100 bytes of room and 30 pending, all 30 are copied and the loop fetches another
      // chunk for the remaining 70.
      const std::size_t n = std::min(pending_.size(), out.size() - produced);
      std::memcpy(out.data() + produced, pending_.data(), n);
      pending_ = pending_.subspan(n);
      produced += n;
    }
    return produced;
  }

 private:
  RangeReader& input_;
  std::span<const std::uint8_t> pending_;
};

class DeflateDecoder final : public Decoder {
 public:
  explicit DeflateDecoder(RangeReader& input) : input_(input) {
    // Negative window bits select raw Deflate with no zlib header or checksum. If this fails, ok_
    // stays false: every read reports the failure and the destructor skips inflateEnd.
    ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
  }
  ~DeflateDecoder() override {
    if (ok_)
      inflateEnd(&z_);
  }

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (!ok_)
      return std::unexpected(std::string("cannot start the Deflate decoder"));
    // Once the stream has ended, any input left in the range is ignored.
    if (done_)
      return 0;
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0) {
        Chunk chunk = input_.next();
        if (!chunk)
          return std::unexpected(chunk.error());
        // An empty chunk means the range ended before the Deflate stream did.
        if (chunk->empty()) {
          if (z_.avail_out < out.size())
            break;  // hand over what was decoded; the next call reports the truncation
          return std::unexpected(std::string(kTruncatedData));
        }
        // zlib's input pointer is not const, but inflate only reads through it.
        z_.next_in = const_cast<Bytef*>(chunk->data());
        z_.avail_in = static_cast<uInt>(chunk->size());
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      // Z_BUF_ERROR only means no progress with the current buffers, so the loop fetches more
      // input instead of failing.
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return std::unexpected(
            fmt::format("invalid Deflate data: {}", z_.msg ? z_.msg : "decoder error"));
    }
    return out.size() - z_.avail_out;
  }

 private:
  RangeReader& input_;
  z_stream z_{};
  bool ok_ = false;
  bool done_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  explicit Bzip2Decoder(RangeReader& input) : input_(input) {
    // Zero verbosity and the normal, not the small-memory, decoding algorithm.
    ok_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
  }
  ~Bzip2Decoder() override {
    if (ok_)
      BZ2_bzDecompressEnd(&bz_);
  }

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (!ok_)
      return std::unexpected(std::string("cannot start the BZIP2 decoder"));
    if (done_)
      return 0;
    bz_.next_out = reinterpret_cast<char*>(out.data());
    bz_.avail_out = static_cast<unsigned>(out.size());
    while (bz_.avail_out > 0) {
      if (bz_.avail_in == 0) {
        Chunk chunk = input_.next();
        if (!chunk)
          return std::unexpected(chunk.error());
        if (chunk->empty()) {
          if (bz_.avail_out < out.size())
            break;
          // This follows the same truncation rule as Deflate: report it only on a call that
          // decoded nothing.
          return std::unexpected(std::string(kTruncatedData));
        }
        bz_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(chunk->data()));
        bz_.avail_in = static_cast<unsigned>(chunk->size());
      }
      const int rc = BZ2_bzDecompress(&bz_);
      if (rc == BZ_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc != BZ_OK)
        return std::unexpected(fmt::format("invalid BZIP2 data (error {})", rc));
    }
    return out.size() - bz_.avail_out;
  }

 private:
  RangeReader& input_;
  bz_stream bz_{};
  bool ok_ = false;
  bool done_ = false;
};

// liblzma for both XZ and raw LZMA1; `start` sets up the stream on the first read.
class LzmaBase : public Decoder {
 public:
  explicit LzmaBase(RangeReader& input) : input_(input) {}
  // lzma_end accepts a stream still in its LZMA_STREAM_INIT state, so a decoder that never started
  // is also released without harm.
  ~LzmaBase() override { lzma_end(&stream_); }

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (!started_) {
      // started_ stays false on failure, so the next read calls start again.
      if (auto r = start(); !r)
        return std::unexpected(r.error());
      started_ = true;
    }
    if (done_)
      return 0;
    stream_.next_out = out.data();
    stream_.avail_out = out.size();
    while (stream_.avail_out > 0) {
      // After LZMA_FINISH no more input is requested; lzma_code drains what it already holds.
      if (stream_.avail_in == 0 && action_ == LZMA_RUN) {
        Chunk chunk = input_.next();
        if (!chunk)
          return std::unexpected(chunk.error());
        if (chunk->empty()) {
          action_ = LZMA_FINISH;  // lets a stream without an end marker conclude
        } else {
          stream_.next_in = chunk->data();
          stream_.avail_in = chunk->size();
        }
      }
      const std::size_t before = stream_.avail_out;
      const lzma_ret rc = lzma_code(&stream_, action_);
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        break;
      }
      // A buffer error, or finishing without producing any output, means the data stopped before
      // its end. Output from this call is returned first, so the error surfaces on the following
      // call.
      if (rc == LZMA_BUF_ERROR ||
          (rc == LZMA_OK && action_ == LZMA_FINISH && stream_.avail_out == before)) {
        if (stream_.avail_out < out.size())
          break;
        return std::unexpected(std::string(kTruncatedData));
      }
      // For XZ this includes a dictionary over kXzMemoryLimit (512 MiB).
      if (rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR)
        return std::unexpected(std::string("compressed data needs too much memory"));
      if (rc != LZMA_OK)
        return std::unexpected(fmt::format("invalid {} data (error {})", kind(), int(rc)));
    }
    return out.size() - stream_.avail_out;
  }

 protected:
  virtual std::expected<void, std::string> start() = 0;
  virtual const char* kind() const = 0;

  RangeReader& input_;
  lzma_stream stream_ = LZMA_STREAM_INIT;

 private:
  lzma_action action_ = LZMA_RUN;
  bool started_ = false;
  bool done_ = false;
};

class XzDecoder final : public LzmaBase {
 public:
  using LzmaBase::LzmaBase;

 protected:
  std::expected<void, std::string> start() override {
    if (lzma_stream_decoder(&stream_, kXzMemoryLimit, 0) != LZMA_OK)
      return std::unexpected(std::string("cannot start the XZ decoder"));
    return {};
  }
  const char* kind() const override { return "XZ"; }
};

// The ZIP method 14 data: a 2-byte version, a 2-byte properties size (5), the 5 LZMA
// properties, then raw LZMA1 data with or without an end marker.
class LzmaDecoder final : public LzmaBase {
 public:
  LzmaDecoder(RangeReader& input, std::uint64_t uncompressed_size)
      : LzmaBase(input), uncompressed_size_(uncompressed_size) {}

 protected:
  std::expected<void, std::string> start() override {
    // The 4 header bytes plus 5 property bytes; checking first reports a short entry as truncated
    // data rather than as the reader's error.
    if (input_.remaining() < 9)
      return std::unexpected(std::string(kTruncatedData));
    auto header = input_.take(4);
    if (!header)
      return std::unexpected(header.error());
    // Bytes 2 and 3 are the little-endian properties size; the version bytes are not checked.
    if (((*header)[2] | ((*header)[3] << 8)) != 5)
      return std::unexpected(std::string("invalid LZMA header"));
    auto props = input_.take(5);
    if (!props)
      return std::unexpected(props.error());

    lzma_filter filter{LZMA_FILTER_LZMA1, nullptr};
    if (lzma_properties_decode(&filter, nullptr, props->data(), 5) != LZMA_OK)
      return std::unexpected(std::string("invalid LZMA properties"));
    // The options are copied out before the block that lzma_properties_decode allocated with the
    // default allocator is freed.
    lzma_options_lzma options = *static_cast<lzma_options_lzma*>(filter.options);
    std::free(filter.options);
    // A dictionary larger than the whole output is never used; bounding it keeps a forged
    // header from reserving gigabytes.
    options.dict_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        options.dict_size, std::max<std::uint64_t>(uncompressed_size_, LZMA_DICT_SIZE_MIN)));
    // An end marker is accepted, and the known size lets a stream without one stop after exactly
    // that many bytes.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(options, uncompressed_size_);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(&stream_, filters) != LZMA_OK)
      return std::unexpected(std::string("cannot start the LZMA decoder"));
    return {};
  }
  const char* kind() const override { return "LZMA"; }

 private:
  std::uint64_t uncompressed_size_;
};

class ZstdDecoder final : public Decoder {
 public:
  // A null context from ZSTD_createDCtx makes every read fail; ZSTD_freeDCtx accepts null.
  explicit ZstdDecoder(RangeReader& input) : input_(input), dctx_(ZSTD_createDCtx()) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(dctx_); }

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (!dctx_)
      return std::unexpected(std::string("cannot start the Zstandard decoder"));
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    while (output.pos < output.size) {
      // in_ keeps its position inside the last chunk across calls, and that chunk lives in the
      // reader's buffer.
      if (in_.pos == in_.size) {
        Chunk chunk = input_.next();
        if (!chunk)
          return std::unexpected(chunk.error());
        if (chunk->empty()) {
          // Running out of input right after a finished frame is a normal end (0 when nothing was
          // produced); anywhere else it counts as truncation unless output was produced on this
          // call.
          if (frame_done_ || output.pos > 0)
            break;
          return std::unexpected(std::string(kTruncatedData));
        }
        in_ = ZSTD_inBuffer{chunk->data(), chunk->size(), 0};
      }
      const std::size_t rc = ZSTD_decompressStream(dctx_, &output, &in_);
      if (ZSTD_isError(rc))
        return std::unexpected(fmt::format("invalid Zstandard data: {}", ZSTD_getErrorName(rc)));
      // A result of 0 means a frame was fully decoded and flushed; further input would start
      // decoding a following frame.
      frame_done_ = rc == 0;
    }
    return output.pos;
  }

 private:
  RangeReader& input_;
  ZSTD_DCtx* dctx_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool frame_done_ = false;  // the last call ended a frame and flushed it
};

}  // namespace

// The uncompressed size is used only by LZMA, to bound its dictionary and end the stream.
std::unique_ptr<Decoder> make_decoder(std::uint16_t method, RangeReader& input,
                                      std::uint64_t uncompressed_size) {
  switch (method) {
    case kDeflate:
      return std::make_unique<DeflateDecoder>(input);
    case kDeflate64:
      return make_deflate64_decoder(input);
    case kBzip2:
      return std::make_unique<Bzip2Decoder>(input);
    case kLzma:
      return std::make_unique<LzmaDecoder>(input, uncompressed_size);
    case kZstd:
      return std::make_unique<ZstdDecoder>(input);
    case kXz:
      return std::make_unique<XzDecoder>(input);
    default:
      // Stored data and any other number land here; Archive::open_entry refuses methods outside
      // its list before a decoder is made.
      return std::make_unique<StoredDecoder>(input);
  }
}

}  // namespace launcher_lib::downloader::zip
