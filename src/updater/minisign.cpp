#include "updater/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "os/error.h"
#include "os/file.h"
#include "os/lines.h"

namespace launcher_lib::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// A signature file's first line: the tool wants the space after the colon.
constexpr std::string_view kUntrustedLine = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The value of one character of the standard base64 alphabet, or -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// Standard base64 as minisign writes it: groups of four characters of the alphabet, the last
// group padded with one or two "=", the bits the padding leaves unused zero, and nothing else
// (no line breaks, no spaces). Written here because libsodium 1.0.18's decoder reads every byte
// from 0x80 up as "/".
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::nullopt;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  text.remove_suffix(padding);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;  // bits not yet written out
  for (const char c : text) {
    const int value = base64_value(c);
    if (value < 0)
      return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  if (bits != 0)
    return std::nullopt;
  return out;
}

// The four lines of a signature file, read as `minisign -V` reads them, so that a file
// verifies here when it verifies with the tool:
// - each of the first three ends with a line feed, within what the tool reads of that line
//   (1023 bytes of the untrusted comment, 102 of the signature, 8191 of the trusted comment),
//   with no NUL before it;
// - a line's text ends at its first carriage return: CRLF files verify;
// - the fourth line may end the file, and its text ends at a line feed or a NUL as well;
//   nothing after it is read, so blank lines a packaging step adds change nothing.
std::optional<std::array<std::string_view, 4>> signature_lines(std::string_view text) {
  constexpr std::size_t kRead[3] = {1023, 102, 8191};
  std::array<std::string_view, 4> lines;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos || end + 1 > kRead[i])
      return std::nullopt;
    const auto line = text.substr(0, end);
    if (line.find('\0') != std::string_view::npos)
      return std::nullopt;
    lines[i] = line.substr(0, line.find('\r'));
    text.remove_prefix(end + 1);
  }
  lines[3] = text.substr(0, text.find_first_of(std::string_view("\r\n\0", 3)));
  return lines;
}

// Splits a public-key file at "\n" (a "\r" before it is dropped); a final line feed ends the
// last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto line = os::next_line(text);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::string cannot_read(int errnum) {
  return fmt::format("cannot read the package: {}", os::error_text(errnum));
}

std::expected<void, std::string> verify_message(const std::uint8_t* message, std::size_t size,
                                                const PublicKey& key, const Signature& signature) {
  if (crypto_sign_verify_detached(signature.signature.data(), message, size, key.key.data()) != 0)
    return std::unexpected("the package's signature does not match its contents");
  return {};
}

std::expected<void, std::string> verify_prehashed(int fd, const PublicKey& key,
                                                  const Signature& signature) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    const auto got = os::read_some(fd, buffer.data(), buffer.size());
    if (!got)
      return std::unexpected(cannot_read(got.error()));
    if (*got == 0)
      break;
    crypto_generichash_update(&state, buffer.data(), *got);
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return verify_message(hash.data(), hash.size(), key, signature);
}

std::expected<void, std::string> verify_whole(int fd, const PublicKey& key,
                                              const Signature& signature) {
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return std::unexpected(cannot_read(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0)
    return verify_message(nullptr, 0, key, signature);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED)
    return std::unexpected(cannot_read(errno));
  auto result = verify_message(static_cast<const std::uint8_t*>(map), size, key, signature);
  munmap(map, size);
  return result;
}

}  // namespace

std::string key_id_hex(const KeyId& id) {
  // The id is a little-endian 64-bit number, printed like minisign does (no leading zeros).
  std::uint64_t value = 0;
  for (auto it = id.rbegin(); it != id.rend(); ++it)
    value = value << 8 | *it;
  return fmt::format("{:X}", value);
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  const auto invalid = [] {
    return std::unexpected(std::string("the update public key is invalid"));
  };
  if (!sodium_ready())
    return std::unexpected(std::string("the signature library cannot start"));
  auto file = base64_decode(text);
  if (!file)
    return invalid();
  const std::string_view file_text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = lines_of(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return invalid();
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return invalid();
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  const auto invalid = [] {
    return std::unexpected(std::string("the update signature is invalid"));
  };
  if (text.size() > kMaxSignatureBytes)
    return std::unexpected(
        fmt::format("the update signature is longer than {} bytes", kMaxSignatureBytes));
  if (!sodium_ready())
    return std::unexpected(std::string("the signature library cannot start"));
  std::string decoded;
  if (!text.starts_with(kUntrusted)) {
    auto file = base64_decode(text);
    if (!file)
      return invalid();
    decoded.assign(file->begin(), file->end());
    text = decoded;
  }
  const auto lines = signature_lines(text);
  if (!lines || !(*lines)[0].starts_with(kUntrustedLine) || !(*lines)[2].starts_with(kTrusted))
    return invalid();
  auto raw = base64_decode((*lines)[1]);
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
    return invalid();
  auto global = base64_decode((*lines)[3]);
  if (!global || global->size() != 64)
    return invalid();
  Signature sig;
  sig.prehashed = (*raw)[1] == 'D';
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string((*lines)[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::expected<void, std::string> verify_file(const std::filesystem::path& file,
                                             const PublicKey& key, const Signature& signature) {
  if (!sodium_ready())
    return std::unexpected(std::string("the signature library cannot start"));
  if (key.key_id != signature.key_id)
    return std::unexpected(fmt::format("the package was signed with key {}, not with key {}",
                                       key_id_hex(signature.key_id), key_id_hex(key.key_id)));
  // The trusted comment is bound to the signature by the global signature.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0)
    return std::unexpected("the package's signature file was altered");

  const auto fd = os::open(file, O_RDONLY);
  if (!fd)
    return std::unexpected(cannot_read(fd.error()));
  return signature.prehashed ? verify_prehashed(fd->get(), key, signature)
                             : verify_whole(fd->get(), key, signature);
}

}  // namespace launcher_lib::updater
