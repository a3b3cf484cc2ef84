/*
 * Decodes Deflate64 data as a pull-driven state machine. `read` moves between block headers,
 * stored blocks and Huffman-coded blocks, and stops once the final block has ended. Input arrives
 * through a 64-bit little-endian bit buffer that is refilled from the `RangeReader` chunk by
 * chunk. Every output byte is also written into a 64 KiB ring window, so that back-references can
 * copy from it. A pending match is kept in `copy_left_` and `copy_distance_`, which lets a match
 * longer than the caller's span continue on the next `read` call.
 */
#include "downloader/zip/deflate64.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace launcher_lib::downloader::zip {
namespace {

// A power of two, so `& kWindowMask` wraps positions in the ring; 65,536 also covers the farthest
// Deflate64 distance, which is base 49,153 plus 14 extra bits.
constexpr std::size_t kWindowSize = 1 << 16;
constexpr std::size_t kWindowMask = kWindowSize - 1;
constexpr int kMaxBits = 15;

// Indexed by literal/length symbol minus 257; the last entry belongs to symbol 285, whose 16 extra
// bits make the Deflate64 length range.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Indexed by distance symbol; entries 30 and 31 are the Deflate64 additions beyond the 32 KiB
// Deflate window.
constexpr std::array<std::uint32_t, 32> kDistanceBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistanceExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                         4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                         10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Dynamic headers send the code-length code lengths in this order, so `cl_lengths` is filled
// through this permutation, not by index.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

std::string corrupt(std::string_view detail) {
  return fmt::format("invalid Deflate64 data: {}", detail);
}

// A canonical Huffman code as a table indexed by the next `bits` input bits (least
// significant first); an entry holds symbol << 4 | code length, 0 for an unused code.
class Huffman {
 public:
  // With `bits` of 15 the table holds 32,768 entries; one lookup on a peek of `bits` bits resolves
  // any code up to that length.
  explicit Huffman(int bits) : bits_(bits), table_(std::size_t{1} << bits) {}

  // False when the lengths over-subscribe the code space.
  bool build(const std::uint8_t* lengths, std::size_t count) {
    // Index 0 also counts unused symbols; it is cleared before codes are assigned, so those
    // symbols take no place in the code space.
    std::array<int, kMaxBits + 1> per_length{};
    for (std::size_t s = 0; s < count; ++s)
      ++per_length[lengths[s]];
    // `left` is the number of unused codes at each length; it starts at 1 and doubles per length.
    // Incomplete codes pass here, and their gaps stay 0 in the table, so `decode` reports them.
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left = (left << 1) - per_length[len];
      if (left < 0)
        return false;
    }
    std::array<unsigned, kMaxBits + 2> next{};
    unsigned code = 0;
    per_length[0] = 0;
    // Canonical codes: the first code of each length is the previous length's first code plus that
    // length's count, shifted left once.
    for (int len = 1; len <= kMaxBits; ++len) {
      code = (code + per_length[len - 1]) << 1;
      next[len] = code;
    }
    std::fill(table_.begin(), table_.end(), 0);
    for (std::size_t s = 0; s < count; ++s) {
      const int len = lengths[s];
      if (len == 0)
        continue;
      if (len > bits_)
        return false;
      // Codes are stored most significant bit first but read least significant bit first, so the
      // code is bit-reversed before it becomes an index.
      unsigned c = next[len]++;
      unsigned reversed = 0;
      for (int i = 0; i < len; ++i) {
        reversed = (reversed << 1) | (c & 1);
        c >>= 1;
      }
      const auto entry = static_cast<std::uint16_t>((s << 4) | static_cast<unsigned>(len));
      // The entry is repeated for every value of the unused high bits. Example: len 2, reversed
      // code 2, 7-bit table gives indexes 2, 6, 10 and so on up to 126.
      for (std::size_t k = reversed; k < table_.size(); k += std::size_t{1} << len)
        table_[k] = entry;
    }
    return true;
  }

  int bits() const { return bits_; }
  std::uint16_t lookup(std::uint32_t peeked) const { return table_[peeked]; }

 private:
  int bits_;
  std::vector<std::uint16_t> table_;
};

class Deflate64Decoder final : public Decoder {
 public:
  explicit Deflate64Decoder(RangeReader& input)
      : input_(input),
        window_(kWindowSize),
        literals_(kMaxBits),
        distances_(kMaxBits),
        code_lengths_(7) {}

  // Fills `out` until it is full or the stream is done, switching to a new block as needed;
  // returns fewer bytes than asked for only at the end.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    std::size_t produced = 0;
    while (produced < out.size()) {
      // A pending match is drained before any more input is decoded, because its bytes come
      // earlier in the output.
      if (copy_left_ > 0) {
        produced += copy_match(out.subspan(produced));
        continue;
      }
      if (state_ == State::kDone)
        break;
      std::expected<void, std::string> step;
      switch (state_) {
        case State::kHeader:
          step = block_header();
          break;
        case State::kStored:
          step = stored(out, produced);
          break;
        case State::kCodes:
          step = codes(out, produced);
          break;
        case State::kDone:
          break;
      }
      if (!step)
        return std::unexpected(step.error());
      // Checked after every step, since steps return normally when they have read into padding; a
      // stored I/O error takes priority over the truncation text.
      if (overrun())
        return std::unexpected(io_error_.empty() ? std::string(kTruncatedData) : io_error_);
    }
    return produced;
  }

 private:
  enum class State { kHeader, kStored, kCodes, kDone };

  // ---- bits ----
  // Bits past the end of the data read as zeros; consuming one of them is a truncation.
  void refill() {
    // Keeps the buffer at 57 to 64 bits, so a peek of up to 16 bits always fits without further
    // refills.
    while (bit_count_ <= 56) {
      if (chunk_.empty() && !input_end_) {
        auto chunk = input_.next();
        if (!chunk) {
          io_error_ = chunk.error();
          input_end_ = true;
        } else if (chunk->empty()) {
          input_end_ = true;
        } else {
          chunk_ = *chunk;
        }
      }
      std::uint64_t byte = 0;
      if (!chunk_.empty()) {
        byte = chunk_[0];
        chunk_ = chunk_.subspan(1);
      } else {
        // Zero bytes are added past the end, so a peek near the end still works; whether any of
        // them were really used is decided later by `overrun`.
        padding_bits_ += 8;
      }
      bits_ |= byte << bit_count_;
      bit_count_ += 8;
    }
  }
  std::uint32_t peek(int n) {
    if (bit_count_ < n)
      refill();
    return static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
  }
  void consume(int n) {
    bits_ >>= n;
    bit_count_ -= n;
  }
  std::uint32_t take(int n) {
    if (n == 0)
      return 0;
    const std::uint32_t v = peek(n);
    consume(n);
    return v;
  }
  // True once more bits were consumed than real data supplied. Example: 8 padding bits were added
  // and 3 bits remain, so 5 padding bits were used.
  bool overrun() const { return bit_count_ < padding_bits_; }

  std::expected<int, std::string> decode(const Huffman& code) {
    const std::uint16_t entry = code.lookup(peek(code.bits()));
    if (entry == 0)
      return std::unexpected(corrupt("invalid code"));
    // The low 4 bits of the entry give the real code length; only those bits are dropped, even
    // though `bits()` bits were peeked.
    consume(entry & 15);
    return entry >> 4;
  }

  // ---- output ----
  void emit(std::uint8_t byte, std::span<std::uint8_t> out, std::size_t& produced) {
    window_[position_ & kWindowMask] = byte;
    ++position_;
    out[produced++] = byte;
  }

  std::size_t copy_match(std::span<std::uint8_t> out) {
    const std::size_t n = std::min<std::size_t>(copy_left_, out.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Reads the source byte before writing, so an overlapping match (distance smaller than
      // length) repeats bytes it has just written.
      const std::uint8_t byte = window_[(position_ - copy_distance_) & kWindowMask];
      window_[position_ & kWindowMask] = byte;
      ++position_;
      out[i] = byte;
    }
    copy_left_ -= n;
    return n;
  }

  // ---- blocks ----
  std::expected<void, std::string> block_header() {
    // The flag is set when the final block's header is read, so the check runs at the following
    // header, after that block's data has ended.
    if (final_block_) {
      state_ = State::kDone;
      return {};
    }
    final_block_ = take(1) != 0;
    switch (take(2)) {
      case 0: {
        // The buffer holds only whole bytes, so `bit_count_ % 8` is exactly the number of bits
        // left in the partly read byte.
        consume(bit_count_ % 8);  // stored blocks start on a byte boundary
        const std::uint32_t length = take(16);
        const std::uint32_t complement = take(16);
        // Returns without error on truncation, so `read`'s overrun check reports it instead of a
        // misleading length mismatch.
        if (overrun())
          return {};
        if ((length ^ 0xFFFF) != complement)
          return std::unexpected(corrupt("stored block length mismatch"));
        stored_left_ = length;
        state_ = State::kStored;
        return {};
      }
      case 1:
        return fixed_tables();
      case 2:
        return dynamic_tables();
      default:
        return std::unexpected(corrupt("invalid block type"));
    }
  }

  // The fixed code lengths; 288 literal/length and 32 distance lengths are laid out in one array,
  // like a dynamic header's.
  std::expected<void, std::string> fixed_tables() {
    std::array<std::uint8_t, 288 + 32> lengths{};
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    std::fill(lengths.begin() + 280, lengths.begin() + 288, 8);
    std::fill(lengths.begin() + 288, lengths.end(), 5);
    literals_.build(lengths.data(), 288);
    distances_.build(lengths.data() + 288, 32);
    state_ = State::kCodes;
    return {};
  }

  std::expected<void, std::string> dynamic_tables() {
    const std::size_t literal_count = take(5) + 257;
    const std::size_t distance_count = take(5) + 1;
    const std::size_t code_length_count = take(4) + 4;
    std::array<std::uint8_t, 19> cl_lengths{};
    for (std::size_t i = 0; i < code_length_count; ++i)
      cl_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(take(3));
    if (overrun())
      return {};
    if (!code_lengths_.build(cl_lengths.data(), cl_lengths.size()))
      return std::unexpected(corrupt("invalid code lengths code"));

    std::array<std::uint8_t, 288 + 32> lengths{};
    const std::size_t total = literal_count + distance_count;
    // Symbols 16 to 18 are run lengths: 16 repeats the previous length 3 to 6 times, 17 writes 3
    // to 10 zeros and 18 writes 11 to 138 zeros. Runs may cross from literal lengths into distance
    // lengths.
    for (std::size_t i = 0; i < total;) {
      auto symbol = decode(code_lengths_);
      if (!symbol)
        return std::unexpected(symbol.error());
      if (overrun())
        return {};
      std::uint8_t value = 0;
      std::size_t repeat = 1;
      if (*symbol < 16) {
        value = static_cast<std::uint8_t>(*symbol);
      } else if (*symbol == 16) {
        if (i == 0)
          return std::unexpected(corrupt("repeat without a previous length"));
        value = lengths[i - 1];
        repeat = 3 + take(2);
      } else if (*symbol == 17) {
        repeat = 3 + take(3);
      } else {
        repeat = 11 + take(7);
      }
      if (i + repeat > total)
        return std::unexpected(corrupt("too many code lengths"));
      std::fill_n(lengths.begin() + static_cast<std::ptrdiff_t>(i), repeat, value);
      i += repeat;
    }
    // A block without a code for symbol 256 could never end.
    if (lengths[256] == 0)
      return std::unexpected(corrupt("no end-of-block code"));
    // Distance lengths follow the literal lengths directly in the input.
    std::array<std::uint8_t, 32> distance_lengths{};
    std::copy_n(lengths.begin() + static_cast<std::ptrdiff_t>(literal_count), distance_count,
                distance_lengths.begin());
    if (!literals_.build(lengths.data(), literal_count) ||
        !distances_.build(distance_lengths.data(), distance_lengths.size()))
      return std::unexpected(corrupt("invalid code lengths"));
    state_ = State::kCodes;
    return {};
  }

  std::expected<void, std::string> stored(std::span<std::uint8_t> out, std::size_t& produced) {
    while (stored_left_ > 0 && produced < out.size()) {
      // After alignment in `block_header`, stored bytes come through the same bit buffer, 8 bits
      // each.
      emit(static_cast<std::uint8_t>(take(8)), out, produced);
      --stored_left_;
      if (overrun())
        return {};
    }
    if (stored_left_ == 0)
      state_ = State::kHeader;
    return {};
  }

  std::expected<void, std::string> codes(std::span<std::uint8_t> out, std::size_t& produced) {
    while (produced < out.size()) {
      auto symbol = decode(literals_);
      if (!symbol)
        return std::unexpected(symbol.error());
      if (overrun())
        return {};
      if (*symbol < 256) {
        emit(static_cast<std::uint8_t>(*symbol), out, produced);
        continue;
      }
      if (*symbol == 256) {
        state_ = State::kHeader;
        return {};
      }
      const std::size_t index = static_cast<std::size_t>(*symbol) - 257;
      if (index >= kLengthBase.size())
        return std::unexpected(corrupt("invalid length code"));
      const std::uint32_t length = kLengthBase[index] + take(kLengthExtra[index]);
      auto distance_symbol = decode(distances_);
      if (!distance_symbol)
        return std::unexpected(distance_symbol.error());
      const auto d = static_cast<std::size_t>(*distance_symbol);
      const std::uint32_t distance = kDistanceBase[d] + take(kDistanceExtra[d]);
      if (overrun())
        return {};
      // `position_` counts every byte produced, so this rejects references before the start of the
      // output; the window size already bounds the largest distance.
      if (distance > position_)
        return std::unexpected(corrupt("distance too far back"));
      copy_left_ = length;
      copy_distance_ = distance;
      return {};  // the caller copies the match as room allows
    }
    return {};
  }

  RangeReader& input_;
  std::span<const std::uint8_t> chunk_;
  bool input_end_ = false;
  std::string io_error_;
  std::uint64_t bits_ = 0;
  int bit_count_ = 0;
  int padding_bits_ = 0;

  std::vector<std::uint8_t> window_;
  std::uint64_t position_ = 0;  // bytes produced so far
  std::uint32_t copy_left_ = 0;
  std::uint32_t copy_distance_ = 0;

  State state_ = State::kHeader;
  bool final_block_ = false;
  std::uint32_t stored_left_ = 0;
  Huffman literals_;
  Huffman distances_;
  Huffman code_lengths_;
};

}  // namespace

std::unique_ptr<Decoder> make_deflate64_decoder(RangeReader& input) {
  return std::make_unique<Deflate64Decoder>(input);
}

}  // namespace launcher_lib::downloader::zip
