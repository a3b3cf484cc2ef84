// Minisign public keys and signatures, and checking a file against them (libsodium).
//
// Public key: the key file's text ("untrusted comment: ...\n" then a key line), given here as
// base64 of that whole text; the key line is base64 of "Ed" + 8-byte key id + 32-byte Ed25519
// key. Signature file: an "untrusted comment:" line; a signature line, base64 of a 2-byte
// algorithm ("Ed": the file itself is signed; "ED": its BLAKE2b-512 hash is) + key id + 64-byte
// signature; a "trusted comment: " line; a global signature line, base64 of the 64-byte
// signature over signature || trusted comment text. A file verifies only when the key ids
// match and both signatures hold.
//
// Signature files are read line by line as `minisign -V` reads them (CRLF line ends, a missing
// last line feed and anything after the fourth line are accepted); every base64 text, here and
// in keys, is strict: the standard alphabet and its "=" padding, nothing else.
//
// Failures are one-line texts. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace launcher_lib::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512 hash
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// `text`: base64 of a public-key file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// A signature file is a few hundred bytes (its trusted comment at most 1 KiB); anything much
// longer is refused before it is decoded.
inline constexpr std::size_t kMaxSignatureBytes = 4096;

// `text`: a signature file's text, or base64 of it (the form update manifests carry). Fails
// with "the update signature is longer than 4096 bytes" or "the update signature is invalid".
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Checks the global signature, then the file's. The file is read in pieces (mapped for the
// unhashed "Ed" form), never copied whole into memory.
std::expected<void, std::string> verify_file(const std::filesystem::path& file,
                                             const PublicKey& key, const Signature& signature);

// A key id as minisign prints it in key comments: upper-case hex of its little-endian
// number, without leading zeros.
std::string key_id_hex(const KeyId& id);

}  // namespace launcher_lib::updater
