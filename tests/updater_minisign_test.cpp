// Update-package signatures: keys and signatures made by the real `minisign` tool, in its
// prehashed and its legacy form, and every way a package or its signature can be tampered
// with.
#include <sodium.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "support/file_tree.h"
#include "support/updater_fixtures.h"
#include "updater/minisign.h"

namespace {

namespace up = launcher_lib::updater;
namespace fs = std::filesystem;
using launcher_test::TempDir;
using launcher_test::write_file;

std::string read(const fs::path& path) {
  return launcher_test::read_bytes(path);
}

std::string base64(std::string_view bytes) {
  return launcher_test::base64_of(bytes);
}

std::string unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  EXPECT_EQ(
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  out.resize(length);
  return out;
}

// Replaces line `index` (0-based) of a minisign file's text.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  lines.at(index) = line;
  std::string out;
  for (auto& l : lines)
    out += l + "\n";
  return out;
}

std::string line_of(const std::string& text, std::size_t index) {
  std::stringstream in(text);
  std::string line;
  for (std::size_t i = 0; i <= index; ++i)
    std::getline(in, line);
  return line;
}

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    keys_["a"] = std::make_unique<launcher_test::MinisignKey>(dir_->path(), "a");
    keys_["b"] = std::make_unique<launcher_test::MinisignKey>(dir_->path(), "b");
  }
  static void TearDownTestSuite() {
    keys_.clear();
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path path(const std::string& name) { return dir_->path() / name; }

  // The `pubkey` setting for key pair `name`: base64 of its public-key file.
  static std::string pubkey(const std::string& name) { return keys_.at(name)->pubkey_setting(); }

  // Signs `file` with key pair `key` and returns the signature file's text.
  static std::string sign(const fs::path& file, const std::string& key, bool legacy) {
    return keys_.at(key)->sign(file, legacy);
  }

  static std::expected<void, std::string> verify(const fs::path& file, const std::string& key,
                                                 const std::string& signature) {
    auto k = up::parse_public_key(key);
    if (!k)
      return std::unexpected(k.error());
    auto s = up::parse_signature(signature);
    if (!s)
      return std::unexpected(s.error());
    return up::verify_file(file, *k, *s);
  }

  static TempDir* dir_;
  static std::map<std::string, std::unique_ptr<launcher_test::MinisignKey>> keys_;
};
TempDir* Minisign::dir_ = nullptr;
std::map<std::string, std::unique_ptr<launcher_test::MinisignKey>> Minisign::keys_;

TEST_F(Minisign, AcceptsWhatTheToolSignedInBothForms) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const auto file = path(legacy ? "legacy.deb" : "hashed.deb");
    write_file(file, std::string(200'000, 'x') + "package");
    const auto sig = sign(file, "a", legacy);

    auto parsed = up::parse_signature(sig);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "launcher 1.2.3");
    // The key file's comment names the key id as minisign prints it.
    auto key = up::parse_public_key(pubkey("a"));
    ASSERT_TRUE(key) << key.error();
    // g++ 12's known false positive: at -O3 it warns -Wrestrict about the memcpy it inlines
    // from std::string's operator+(const char*, string&&).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    EXPECT_TRUE(line_of(read(path("a.pub")), 0).ends_with(" " + up::key_id_hex(key->key_id)));
#pragma GCC diagnostic pop

    // The signature as the manifest carries it (base64 of the file) and as the file itself.
    for (const auto& form : {base64(sig), sig}) {
      auto ok = verify(file, pubkey("a"), form);
      EXPECT_TRUE(ok) << ok.error();
    }
  }
  // An empty package signs and verifies too.
  write_file(path("empty.deb"), "");
  for (bool legacy : {false, true})
    EXPECT_TRUE(verify(path("empty.deb"), pubkey("a"), sign(path("empty.deb"), "a", legacy)));
}

TEST_F(Minisign, RefusesEveryTamperedPart) {
  const std::string contents = "the real package\n";
  const std::string file_changed = "the real packagf\n";
  const std::string contents_error = "the package's signature does not match its contents";
  const std::string altered_error = "the package's signature file was altered";

  struct Case {
    const char* name;
    // Given the signature text and the key setting, returns the ones to check.
    std::function<void(std::string& package, std::string& sig, std::string& key)> tamper;
    std::string error;  // empty: the key id error, computed below
  };
  const std::vector<Case> cases = {
      {"one byte of the package", [&](auto& p, auto&, auto&) { p = file_changed; }, contents_error},
      {"a byte appended to the package", [&](auto& p, auto&, auto&) { p += "!"; }, contents_error},
      {"the trusted comment",
       [](auto&, auto& s, auto&) { s = with_line(s, 2, "trusted comment: launcher 9.9.9"); },
       altered_error},
      {"a byte of the file signature",
       [](auto&, auto& s, auto&) {
         auto raw = unbase64(line_of(s, 1));
         raw[20] ^= 1;
         s = with_line(s, 1, base64(raw));
       },
       altered_error},
      {"the global signature",
       [](auto&, auto& s, auto&) {
         auto raw = unbase64(line_of(s, 3));
         raw[0] ^= 1;
         s = with_line(s, 3, base64(raw));
       },
       altered_error},
      {"the prehash flag cleared (ED to Ed)",
       [](auto&, auto& s, auto&) {
         auto raw = unbase64(line_of(s, 1));
         raw[1] = 'd';
         s = with_line(s, 1, base64(raw));
       },
       contents_error},
      {"signed by another key", [&](auto&, auto& s, auto&) { s = sign(path("t.deb"), "b", false); },
       ""},
      {"another key under the signer's key id",
       [](auto&, auto&, auto& k) {
         auto a = unbase64(line_of(read(path("a.pub")), 1));
         auto b = unbase64(line_of(read(path("b.pub")), 1));
         a.replace(10, 32, b.substr(10, 32));
         k = base64(with_line(read(path("a.pub")), 1, base64(a)));
       },
       altered_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("t.deb"), contents);
    std::string sig = sign(path("t.deb"), "a", false);
    std::string key = pubkey("a");
    std::string package = contents;
    c.tamper(package, sig, key);
    write_file(path("t.deb"), package);
    auto result = verify(path("t.deb"), key, sig);
    ASSERT_FALSE(result);
    std::string expected = c.error;
    if (expected.empty()) {
      auto a = up::parse_public_key(pubkey("a"));
      auto b = up::parse_public_key(pubkey("b"));
      expected = "the package was signed with key " + up::key_id_hex(b->key_id) +
                 ", not with key " + up::key_id_hex(a->key_id);
    }
    EXPECT_EQ(result.error(), expected);
  }
}

TEST_F(Minisign, RejectsMalformedKeysAndSignatures) {
  const std::string pub = read(path("a.pub"));
  const std::string key_line = line_of(pub, 1);
  auto raw_key = unbase64(key_line);
  const std::string bad_key = "the update public key is invalid";
  const std::vector<std::pair<const char*, std::string>> keys = {
      {"not base64", "not base64!"},
      {"the key line alone", key_line},
      {"no comment line", base64(key_line + "\n")},
      {"a third line", base64(pub + "extra\n")},
      {"a short key", base64(with_line(pub, 1, base64(raw_key.substr(0, 41))))},
      {"another algorithm", base64(with_line(pub, 1, base64("Xd" + raw_key.substr(2))))},
  };
  for (const auto& [name, text] : keys) {
    auto parsed = up::parse_public_key(text);
    ASSERT_FALSE(parsed) << name;
    EXPECT_EQ(parsed.error(), bad_key) << name;
  }

  write_file(path("m.deb"), "m");
  const std::string sig = sign(path("m.deb"), "a", false);
  auto raw_sig = unbase64(line_of(sig, 1));
  const std::string bad_sig = "the update signature is invalid";
  const std::vector<std::pair<const char*, std::string>> sigs = {
      {"not base64", "%%%"},
      {"three lines", sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1)},
      {"no trusted comment prefix", with_line(sig, 2, "comment: x")},
      {"a short signature", with_line(sig, 1, base64(raw_sig.substr(0, 73)))},
      {"another algorithm", with_line(sig, 1, base64("Xd" + raw_sig.substr(2)))},
      {"a short global signature", with_line(sig, 3, base64(std::string(63, 'g')))},
  };
  for (const auto& [name, text] : sigs) {
    auto parsed = up::parse_signature(text);
    ASSERT_FALSE(parsed) << name;
    EXPECT_EQ(parsed.error(), bad_sig) << name;
  }

  // Well formed, but far beyond what a signature file holds: refused before it is decoded.
  auto huge = up::parse_signature(
      base64(with_line(sig, 2, std::string("trusted comment: ").append(4000, 'c'))));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "the update signature is longer than 4096 bytes");
}

}  // namespace
