/*
 * Builds updater test material with real tools run through the shell: `minisign` makes key pairs
 * and signature files, `dpkg-deb` packs a tree written to disk, and `dpkg-query` and `dpkg` report
 * on and remove the installed package. A helper that must succeed throws std::runtime_error on a
 * nonzero exit status. `TestDebTurn` serializes package work across processes: it holds an
 * exclusive flock until it is destroyed, and first waits once for dpkg's front-end lock to be
 * free.
 */
#include "support/updater_fixtures.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/file_tree.h"

namespace launcher_test {
namespace fs = std::filesystem;

std::string base64_of(std::string_view bytes) {
  // The encoded length counts the NUL that `sodium_bin2base64` writes, so the buffer has room for
  // it.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string read_bytes(const fs::path& path) {
  // A file that cannot be opened yields an empty string, not an exception.
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

MinisignKey::MinisignKey(const fs::path& dir, const std::string& name)
    : pub_(dir / (name + ".pub")), key_(dir / (name + ".key")) {
  auto cmd = "minisign -G -W -q -p " + pub_.string() + " -s " + key_.string() + " >/dev/null";
  if (std::system(cmd.c_str()) != 0)
    throw std::runtime_error("minisign -G failed (install minisign)");
}

std::string MinisignKey::pubkey_setting() const {
  return base64_of(read_bytes(pub_));
}

std::string MinisignKey::sign(const fs::path& file, bool legacy) const {
  auto sig = file.string() + ".minisig";
  // The signature goes to FILE.minisig beside the signed file; `-l` selects the legacy form and
  // `-t` sets a fixed trusted comment.
  auto cmd = "minisign -S -q " + std::string(legacy ? "-l " : "") + "-s " + key_.string() + " -m " +
             file.string() + " -x " + sig + " -t 'launcher 1.2.3' >/dev/null";
  if (std::system(cmd.c_str()) != 0)
    throw std::runtime_error("minisign -S failed");
  return read_bytes(sig);
}

fs::path build_test_deb(const fs::path& dir, const std::string& name, const TestDebFields& fields) {
  const auto root = dir / (name + ".tree");
  // Only the package name and version come from `fields`; the other control lines are fixed.
  write_file(root / "DEBIAN/control", "Package: " + fields.package +
                                          "\nVersion: " + fields.version +
                                          "\nArchitecture: all\n"
                                          "Maintainer: Launcher tests <tests@localhost>\n"
                                          "Description: launcher updater test package\n");
  write_file(root / "usr/share" / TEST_DEB_NAME / "marker", "installed\n");
  const auto deb = dir / (name + ".deb");
  // `--root-owner-group` makes root own every file in the package, whichever user runs the test.
  auto cmd =
      "dpkg-deb --root-owner-group --build " + root.string() + " " + deb.string() + " >/dev/null";
  if (std::system(cmd.c_str()) != 0)
    throw std::runtime_error("dpkg-deb --build failed");
  return deb;
}

bool test_deb_installed(std::string_view package) {
  // `grep -q` succeeds only for the fully installed status; a package dpkg does not know makes the
  // pipeline fail, so the result is false.
  auto cmd = "dpkg-query -W -f='${Status}' " + std::string(package) +
             " 2>/dev/null | grep -q 'install ok installed'";
  return std::system(cmd.c_str()) == 0;
}

void purge_test_deb(std::string_view package) {
  auto cmd = "dpkg --purge " + std::string(package) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    // Nothing to undo: the package may not be there.
  }
}

TestDebTurn::TestDebTurn() {
  // Mode 0666 lets processes of other users open the same lock file, subject to the umask. If the
  // open fails, the test goes on without taking a turn.
  fd_ = open("/tmp/launcher-updater-selftest.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0)
    flock(fd_, LOCK_EX);
  // dpkg refuses to start while another package manager holds its front-end lock: wait for
  // that lock to be free (taken and released at once).
  int dpkg = open("/var/lib/dpkg/lock-frontend", O_RDWR | O_CLOEXEC);
  if (dpkg >= 0) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_SETLKW blocks until the write lock is granted. The lock is dropped at once, so this only
    // waits for any holder to finish and keeps nothing.
    if (fcntl(dpkg, F_SETLKW, &lock) == 0) {
      lock.l_type = F_UNLCK;
      fcntl(dpkg, F_SETLK, &lock);
    }
    close(dpkg);
  }
}

TestDebTurn::~TestDebTurn() {
  if (fd_ >= 0)
    close(fd_);  // releases the turn
}

}  // namespace launcher_test
