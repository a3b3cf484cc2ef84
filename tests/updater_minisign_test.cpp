// Update-package signatures: keys and signatures made by the real `minisign` tool, in its
// prehashed and its legacy form, and every way a package or its signature can be tampered
// with.
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/file_tree.h"
#include "support/updater_fixtures.h"
#include "updater/minisign.h"

namespace {

namespace up = launcher_lib::updater;
namespace fs = std::filesystem;
using launcher_test::TempDir;
using launcher_test::write_file;

// Tests the launcher's minisign checks against the real minisign tool: a suite-wide fixture makes
// two key pairs, a and b, in one temporary directory and signs packages with them, and
// parse_public_key, parse_signature and verify_file must accept what the tool made and refuse each
// tampered or malformed variant with a fixed message. Helpers decode and re-encode base64 with
// libsodium and rewrite single lines of the tool's four-line signature file. One test writes well
// over a thousand mutated signature files, has minisign -V judge them in batches, and requires the
// launcher's verdict to match except for listed cases.
std::string read(const fs::path& path) {
  return launcher_test::read_bytes(path);
}

std::string base64(std::string_view bytes) {
  return launcher_test::base64_of(bytes);
}

std::string unbase64(std::string_view text) {
  // Decoded bytes never outnumber the text's characters, so that size always has room before
  // trimming to what was written; failure is an EXPECT because this function returns a value,
  // which ASSERT cannot.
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
  // std::getline drops each "\n" but keeps a "\r", and at() throws for a line that does not exist;
  // every line is written back with "\n", so a text without a final line feed gains one.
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

// Whether `minisign -V` itself accepts each of `signatures` as the signature of `file` by key
// `pub`. A handful of runs at a time: a table of mutations needs well over a thousand.
std::vector<bool> tool_accepts(const fs::path& file, const fs::path& pub,
                               const std::vector<fs::path>& signatures) {
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // Both output streams of every child go to /dev/null, so the many runs print nothing.
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  // At most eight children run at once: a batch is started, then all of it is waited for before
  // the next begins.
  constexpr std::size_t kAtOnce = 8;
  std::vector<bool> accepted(signatures.size(), false);
  for (std::size_t first = 0; first < signatures.size(); first += kAtOnce) {
    std::vector<std::pair<std::size_t, pid_t>> running;
    for (std::size_t i = first; i < std::min(first + kAtOnce, signatures.size()); ++i) {
      const char* argv[] = {"minisign",   "-V",        "-q",
                            "-p",         pub.c_str(), "-m",
                            file.c_str(), "-x",        signatures[i].c_str(),
                            nullptr};
      pid_t pid = -1;
      const int spawned =
          posix_spawnp(&pid, "minisign", &quiet, nullptr, const_cast<char**>(argv), environ);
      EXPECT_EQ(spawned, 0) << "minisign cannot be started";
      // A run that could not start stays false in accepted and is not waited for.
      if (spawned == 0)
        running.emplace_back(i, pid);
    }
    for (const auto& [i, pid] : running) {
      int status = 0;
      // Only a normal exit with status 0 counts as accepting; a signal or any other status is a
      // refusal.
      accepted[i] =
          waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  posix_spawn_file_actions_destroy(&quiet);
  return accepted;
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
  // The directory and both key pairs are made once for all tests of the suite rather than per
  // test.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    keys_["a"] = std::make_unique<launcher_test::MinisignKey>(dir_->path(), "a");
    keys_["b"] = std::make_unique<launcher_test::MinisignKey>(dir_->path(), "b");
  }
  static void TearDownTestSuite() {
    // The keys are destroyed before the directory that holds their files.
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
    // prehashed must be set exactly when the tool was asked for the non-legacy form.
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
  // Changing the trusted comment or any signature byte gives the altered-file message, while a
  // change that leaves the stored signature not covering the bytes, including switching the
  // algorithm from ED (prehashed) to Ed, gives the contents message.
  const std::vector<Case> cases = {
      {"one byte of the package", [&](auto& p, auto&, auto&) { p = file_changed; }, contents_error},
      {"a byte appended to the package", [&](auto& p, auto&, auto&) { p += "!"; }, contents_error},
      {"the trusted comment",
       [](auto&, auto& s, auto&) { s = with_line(s, 2, "trusted comment: launcher 9.9.9"); },
       altered_error},
      {"a byte of the file signature",
       [](auto&, auto& s, auto&) {
         auto raw = unbase64(line_of(s, 1));
         // The decoded signature line is 2 algorithm bytes, 8 key id bytes and 64 signature bytes,
         // so byte 20 lies inside the signature proper.
         raw[20] ^= 1;
         s = with_line(s, 1, base64(raw));
       },
       altered_error},
      {"the global signature",
       [](auto&, auto& s, auto&) {
         auto raw = unbase64(line_of(s, 3));
         // Byte 0 of the 64-byte global signature, which covers the file signature together with
         // the trusted comment.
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
         // A public key is 2 algorithm bytes, 8 key id bytes and 32 key bytes; putting b's 32 key
         // bytes behind a's id makes a key whose id matches the signature but which cannot verify
         // it.
         a.replace(10, 32, b.substr(10, 32));
         k = base64(with_line(read(path("a.pub")), 1, base64(a)));
       },
       altered_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // t.deb is rewritten and re-signed with key a for each case, because an earlier case may have
    // changed it or signed it with b.
    write_file(path("t.deb"), contents);
    std::string sig = sign(path("t.deb"), "a", false);
    std::string key = pubkey("a");
    std::string package = contents;
    // tamper may change any of the three; the package is written only afterwards so a package
    // change reaches the file being checked.
    c.tamper(package, sig, key);
    write_file(path("t.deb"), package);
    auto result = verify(path("t.deb"), key, sig);
    ASSERT_FALSE(result);
    std::string expected = c.error;
    // An empty expected error stands for the key-id mismatch, whose text depends on the ids of the
    // keys made for this run.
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
  // A key setting must be base64 of exactly a comment line and a key line, the key being 42 bytes
  // tagged Ed; 41 bytes or another algorithm tag is refused with the same message.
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
  // The signature line decodes to 74 bytes and the global signature to 64, so 73 and 63 are one
  // short; for three lines, rfind starting before the final line feed finds the one ending the
  // third line, so the cut keeps three complete lines.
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
  // A 4000-byte trusted comment makes the file text alone longer than 4096 bytes, and its base64
  // longer still.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "the update signature is longer than 4096 bytes");
}

// Mutations of a signature file the tool made, judged by `minisign -V` and by the launcher: the
// verdicts agree, on the file's text and on its base64 (the manifest's form), but for the
// exceptions named in the table, where the launcher refuses what the tool never writes.
TEST_F(Minisign, JudgesMutatedSignaturesAsTheToolDoes) {
  const auto package = path("judged.deb");
  write_file(package, "judged package\n");
  const std::string sig = sign(package, "a", false);
  std::string l[4];
  for (std::size_t i = 0; i < 4; ++i)
    l[i] = line_of(sig, i);
  // The tool's output must be exactly four lines each ending in "\n", so mutations rebuilt from
  // l[] differ from it only where intended.
  ASSERT_EQ(sig, l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n");

  struct Mutation {
    std::string name;
    std::string text;
    const char* exception = nullptr;  // why the launcher alone refuses it
  };
  // The 19-byte prefix plus 1003 bytes gives the 1022 the name says; the next case adds one byte
  // to test the other side of the edge.
  const std::string comment_1022 = "untrusted comment: " + std::string(1003, 'c');
  const std::string nul("\0", 1);
  std::vector<Mutation> mutations = {
      {"as the tool wrote it", sig},
      {"CRLF line ends", l[0] + "\r\n" + l[1] + "\r\n" + l[2] + "\r\n" + l[3] + "\r\n"},
      {"no final line feed", sig.substr(0, sig.size() - 1)},
      {"a carriage return and no line feed at the end",
       l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\r"},
      {"a blank line after the fourth", sig + "\n"},
      {"three blank lines after the fourth", sig + "\n\n\n"},
      {"a CRLF blank line after CRLF lines",
       l[0] + "\r\n" + l[1] + "\r\n" + l[2] + "\r\n" + l[3] + "\r\n\r\n"},
      {"a line of text after the fourth", sig + "extra line\n"},
      {"a fifth line without a line feed", sig + "extra"},
      {"text after a carriage return on the fourth line",
       l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\rextra\n"},
      {"text after a carriage return on the trusted comment",
       l[0] + "\n" + l[1] + "\n" + l[2] + "\rextra\n" + l[3] + "\n"},
      {"two carriage returns ending the signature line",
       l[0] + "\n" + l[1] + "\r\r\n" + l[2] + "\n" + l[3] + "\n"},
      {"carriage returns alone as line ends",
       l[0] + "\r" + l[1] + "\r" + l[2] + "\r" + l[3] + "\r"},
      {"a blank line before the first", "\n" + sig},
      {"a blank line after the first", l[0] + "\n\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n"},
      {"a blank line after the second", l[0] + "\n" + l[1] + "\n\n" + l[2] + "\n" + l[3] + "\n"},
      {"a blank line after the third", l[0] + "\n" + l[1] + "\n" + l[2] + "\n\n" + l[3] + "\n"},
      {"the fourth line missing", l[0] + "\n" + l[1] + "\n" + l[2] + "\n"},
      {"the third line without its line feed, nothing after", l[0] + "\n" + l[1] + "\n" + l[2]},
      {"a space after the signature", with_line(sig, 1, l[1] + " ")},
      {"a space before the signature", with_line(sig, 1, " " + l[1])},
      {"a space after the global signature", with_line(sig, 3, l[3] + " ")},
      {"a tab after the global signature", with_line(sig, 3, l[3] + "\t")},
      {"the global signature without its padding", with_line(sig, 3, l[3].substr(0, 86))},
      {"the global signature with more padding", with_line(sig, 3, l[3] + "==")},
      {"the signature line wrapped", l[0] + "\n" + l[1].substr(0, 76) + "\n" + l[1].substr(76) +
                                         "\n" + l[2] + "\n" + l[3] + "\n"},
      {"a NUL in the untrusted comment", with_line(sig, 0, l[0] + nul + "x")},
      {"a NUL after the global signature", with_line(sig, 3, l[3] + nul + "x")},
      {"a byte order mark first", "\xEF\xBB\xBF" + sig},
      {"another untrusted comment", with_line(sig, 0, "untrusted comment: repackaged")},
      {"an empty untrusted comment", with_line(sig, 0, "untrusted comment: ")},
      {"an untrusted comment of 1022 bytes", with_line(sig, 0, comment_1022)},
      {"an untrusted comment of 1023 bytes", with_line(sig, 0, comment_1022 + "c")},
      {"no space after \"untrusted comment:\"", with_line(sig, 0, "untrusted comment:x")},
      {"\"Untrusted comment: \"", with_line(sig, 0, "U" + l[0].substr(1))},
      {"a space before the untrusted comment", with_line(sig, 0, " " + l[0])},
      {"no untrusted comment line", l[1] + "\n" + l[2] + "\n" + l[3] + "\n"},
      {"another trusted comment", with_line(sig, 2, "trusted comment: launcher 1.2.4")},
      {"a space after the trusted comment", with_line(sig, 2, l[2] + " ")},
      {"an empty trusted comment", with_line(sig, 2, "trusted comment: ")},
      {"no space after \"trusted comment:\"", with_line(sig, 2, "trusted comment:launcher 1.2.3")},
      {"\"Trusted comment: \"", with_line(sig, 2, "T" + l[2].substr(1))},
  };
  // Every bit of both base64 lines. The tool ignores the bits the padding leaves over in the
  // last character; the launcher takes only the one spelling the tool writes.
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (const std::size_t line : {std::size_t{1}, std::size_t{3}}) {
    // last is the final character that is not padding; each "=" leaves two bits of that character
    // unused. The global signature line of 88 characters ends in "==", so last is 85 and unused is
    // 4.
    const std::size_t last = l[line].find_last_not_of('=');
    const int unused = static_cast<int>(l[line].size() - 1 - last) * 2;
    for (std::size_t at = 0; at < l[line].size(); ++at)
      for (int bit = 0; bit < 8; ++bit) {
        std::string flipped = l[line];
        flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
        const auto was = alphabet.find(l[line][at]);
        const auto is = alphabet.find(flipped[at]);
        // A flip is an exception only at the last data character, when the new character is in the
        // alphabet and keeps the same value once the unused low bits are shifted away: with 4
        // unused bits, "B" (1) flipped at bit 0 becomes "C" (2), and both shift to 0.
        const bool same_value =
            at == last && is != std::string_view::npos && (was >> unused) == (is >> unused);
        mutations.push_back({fmt::format("line {} byte {} bit {}", line + 1, at, bit),
                             with_line(sig, line, flipped),
                             same_value ? "bits left over by the padding set" : nullptr});
      }
  }

  // Every mutation is written to its own file first so that the tool judges all of them in one
  // call to tool_accepts.
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    files.push_back(path(fmt::format("judged-{}.minisig", i)));
    write_file(files.back(), mutations[i].text);
  }
  const auto tool = tool_accepts(package, path("a.pub"), files);
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const auto& m = mutations[i];
    SCOPED_TRACE(m.name);
    // Both the file text and its base64, the manifest's form, are held to the same verdict of the
    // tool.
    for (const auto& form : {m.text, base64(m.text)}) {
      const bool launcher = verify(package, pubkey("a"), form).has_value();
      if (m.exception) {
        // A row is an exception only where the tool accepts; if the tool refused too, the launcher
        // would simply agree with it.
        EXPECT_TRUE(tool[i]) << "not an exception: the tool refuses it too";
        EXPECT_FALSE(launcher) << m.exception;
      } else {
        EXPECT_EQ(launcher, tool[i]) << (tool[i] ? "the tool accepts it" : "the tool refuses it");
      }
    }
  }
}

// A byte from 0x80 up where base64 has "/" (libsodium 1.0.18 reads it as "/") is not base64,
// in a key, in a signature file and in the base64 form of either.
TEST_F(Minisign, HighBytesAreNotBase64) {
  const auto high = [](std::string text) {
    EXPECT_NE(text.find('/'), std::string::npos) << "the case has a \"/\" to replace";
    // Every "/" becomes the byte 0xAF, and the check above keeps a case from passing unchanged
    // because it had no "/".
    for (auto& c : text)
      if (c == '/')
        c = '\xAF';
    return text;
  };
  // A key of all ones is "/" in base64; a comment of "?" makes "/" in the file's base64.
  const std::string pub = read(path("a.pub"));
  auto raw_key = unbase64(line_of(pub, 1));
  // The 32 key bytes after the algorithm tag and key id all become 0xFF, so the key line contains
  // "/".
  raw_key.replace(10, 32, std::string(32, '\xFF'));
  const std::string key_line = base64(raw_key);
  const std::string key_file = "untrusted comment: ??????\n" + key_line + "\n";
  // The unaltered key file must parse, so a refusal below is due to the high byte alone.
  ASSERT_TRUE(up::parse_public_key(base64(key_file)));
  EXPECT_FALSE(up::parse_public_key(base64("untrusted comment: ??????\n" + high(key_line) + "\n")));
  EXPECT_FALSE(up::parse_public_key(high(base64(key_file))));

  write_file(path("h.deb"), "h");
  const std::string sig =
      with_line(sign(path("h.deb"), "a", false), 0, "untrusted comment: ??????");
  // As with the key, the untouched signature must verify first, so only the high byte can cause
  // the refusal below.
  ASSERT_TRUE(verify(path("h.deb"), pubkey("a"), base64(sig)));
  EXPECT_FALSE(up::parse_signature(high(base64(sig))));
}

}  // namespace
