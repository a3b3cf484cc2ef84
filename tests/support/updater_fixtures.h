// Fixtures for the self-updater suites: minisign key pairs and signatures made by the real
// `minisign` tool, and a tiny Debian package under a test-only name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace launcher_test {

std::string base64_of(std::string_view bytes);
std::string read_bytes(const std::filesystem::path& path);

// A key pair made by `minisign -G` (no password) as `dir`/NAME.pub and `dir`/NAME.key.
class MinisignKey {
 public:
  MinisignKey(const std::filesystem::path& dir, const std::string& name);
  const std::filesystem::path& public_file() const { return pub_; }
  // The `pubkey` setting: base64 of the public-key file.
  std::string pubkey_setting() const;
  // Signs `file` (prehashed, or the legacy form) and returns the signature file's text.
  std::string sign(const std::filesystem::path& file, bool legacy = false) const;

 private:
  std::filesystem::path pub_, key_;
};

// The package name of `build_test_deb` by default; nothing else uses it.
inline constexpr std::string_view TEST_DEB_NAME = "launcher-updater-selftest";
// The control fields of a test package.
struct TestDebFields {
  std::string package = std::string(TEST_DEB_NAME);
  std::string version = "1.0";
};
// Builds `dir`/NAME.deb (dpkg-deb) that installs /usr/share/<TEST_DEB_NAME>/marker, whatever
// its package name: even a test package named like the launcher touches no launcher file.
std::filesystem::path build_test_deb(const std::filesystem::path& dir, const std::string& name,
                                     const TestDebFields& fields = {});
bool test_deb_installed(std::string_view package = TEST_DEB_NAME);
void purge_test_deb(std::string_view package = TEST_DEB_NAME);

// Held while a test installs and purges the test package: test processes of every build on
// this machine share one package database, so they take turns (a lock file in /tmp), and
// each waits until no package manager holds the database before it starts.
class TestDebTurn {
 public:
  TestDebTurn();
  TestDebTurn(const TestDebTurn&) = delete;
  TestDebTurn& operator=(const TestDebTurn&) = delete;
  ~TestDebTurn();

 private:
  int fd_ = -1;
};

}  // namespace launcher_test
