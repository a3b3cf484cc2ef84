// Installing an update package: what a package says it is and whether that may be installed,
// the installer's command line, how its failures read, and a real install and purge of a tiny
// Debian package (as root only).
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/file_tree.h"
#include "support/updater_fixtures.h"
#include "updater/install.h"

namespace {

namespace up = launcher_lib::updater;
namespace fs = std::filesystem;
using launcher_test::TempDir;
using launcher_test::write_file;

// Checks the pieces of installing an update: the argument list that runs dpkg, how run_installer
// turns a child's ending into success or a message, how read_package_fields pulls the name and
// version out of a .deb, and how check_package_fields decides whether that package may replace the
// running one. Each is table driven except the last test, which as root builds a tiny package,
// installs it through install_package and removes it again on every exit path.
TEST(UpdateInstall, RunsDpkgDirectlyAsRootElseThroughPkexec) {
  // The file name stays one argument whatever it contains.
  const fs::path odd = "/tmp/a b;$(rm -rf x)'.deb";
  // As root dpkg is the first argument; otherwise pkexec is put in front. Either way the path is
  // one element of the vector, never joined into a shell line, so its spaces, quotes and $(...)
  // reach dpkg literally.
  EXPECT_EQ(up::install_command(odd, true),
            (std::vector<std::string>{"/usr/bin/dpkg", "-i", odd.string()}));
  EXPECT_EQ(up::install_command(odd, false),
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/dpkg", "-i", odd.string()}));
}

TEST(UpdateInstall, ReportsHowTheInstallerEnded) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // empty: success
  };
  // A failure message is the exit code, then a colon and the child's standard error trimmed of
  // spaces, or no colon at all when standard error is empty; standard output such as "Unpacking"
  // never shows. A signal and a failed start each get their own wording.
  const std::vector<Case> cases = {
      {{"/bin/sh", "-c", "exit 0"}, ""},
      {{"/bin/sh", "-c",
        "echo Unpacking; echo 'dpkg: error: broken' >&2; echo Errors were; exit 2"},
       "the package installer failed with exit code 2: dpkg: error: broken"},
      {{"/bin/sh", "-c", "exit 1"}, "the package installer failed with exit code 1"},
      {{"/bin/sh", "-c", "echo first; echo ' last ' >&2; exit 3"},
       "the package installer failed with exit code 3: last"},
      {{"/bin/sh", "-c", "kill -9 $$"}, "the package installer was ended by signal 9"},
      {{"/nonexistent/dpkg", "-i", "x"},
       "the package installer could not be started: No such file or directory"},
      // The installer gets no input to wait for.
      {{"/bin/sh", "-c", "read line && exit 5; exit 0"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto result = up::run_installer(c.argv);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(UpdateInstall, ReadsThePackagesOwnControlFields) {
  TempDir dir;
  const auto deb = launcher_test::build_test_deb(dir.path(), "p", {"quillan-launcher", "0.2.0"});
  auto fields = up::read_package_fields(deb);
  ASSERT_TRUE(fields) << fields.error();
  EXPECT_EQ(fields->package, "quillan-launcher");
  EXPECT_EQ(fields->version, "0.2.0");

  write_file(dir.path() / "broken.deb", "not a package");
  auto broken = up::read_package_fields(dir.path() / "broken.deb");
  ASSERT_FALSE(broken);
  // A file that is not a package surfaces dpkg-deb's own complaint after a fixed prefix, so only
  // the prefix is compared.
  EXPECT_TRUE(broken.error().starts_with(
      "the update package's control fields cannot be read: dpkg-deb: error: "))
      << broken.error();
}

TEST(UpdateInstall, AcceptsOnlyTheLaunchersPackageAtTheAnnouncedNewerVersion) {
  struct Case {
    up::PackageFields fields;
    std::string announced;
    std::string error;  // empty: may be installed
  };
  // The checks run in order: name first (so the empty fields fail on the name, not the version),
  // then exact text equality with the announced version (so the epoch form 1:0.1.47 fails), then
  // parsing and comparison with the running 0.1.45. "0.1" matches its announcement and only then
  // fails to parse.
  const std::vector<Case> cases = {
      {{"quillan-launcher", "0.1.47"}, "0.1.47", ""},
      {{"quillan-launcher", "0.1.44"},
       "0.1.47",
       "the update package has version `0.1.44`, not the announced `0.1.47`"},
      {{"quillan-launcher", "1:0.1.47"},
       "0.1.47",
       "the update package has version `1:0.1.47`, not the announced `0.1.47`"},
      {{"other-package", "0.1.47"},
       "0.1.47",
       "the update package is `other-package`, not `quillan-launcher`"},
      {{"", ""}, "0.1.47", "the update package is ``, not `quillan-launcher`"},
      {{"quillan-launcher", "0.1.45"},
       "0.1.45",
       "the update package's version `0.1.45` is not newer than the running version `0.1.45`"},
      {{"quillan-launcher", "0.1.45-rc.1"},
       "0.1.45-rc.1",
       "the update package's version `0.1.45-rc.1` is not newer than the running version "
       "`0.1.45`"},
      {{"quillan-launcher", "0.1"}, "0.1", "invalid version `0.1`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.package + " " + c.fields.version);
    auto checked = up::check_package_fields(c.fields, "quillan-launcher", c.announced, "0.1.45");
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

TEST(UpdateInstall, InstallsARealDebianPackage) {
  if (geteuid() != 0)
    GTEST_SKIP() << "installing a package needs root";
  TempDir dir;
  const auto deb = launcher_test::build_test_deb(dir.path(), "update");
  launcher_test::TestDebTurn turn;
  // The destructor purges the test package when the test leaves scope, also after a failed ASSERT
  // returns early.
  struct Purge {
    ~Purge() { launcher_test::purge_test_deb(); }
  } purge;

  auto installed = up::install_package(deb);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(launcher_test::test_deb_installed());
  EXPECT_TRUE(fs::exists(fs::path("/usr/share") / launcher_test::TEST_DEB_NAME / "marker"));

  // A file that is not a package fails with dpkg's own reason.
  write_file(dir.path() / "broken.deb", "not a package");
  // Through install_package the same broken file fails at dpkg's exit code 1, carrying dpkg-deb's
  // message.
  auto broken = up::install_package(dir.path() / "broken.deb");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with(
      "the package installer failed with exit code 1: dpkg-deb: error: "))
      << broken.error();
}

}  // namespace
