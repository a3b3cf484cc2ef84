// The self-updater's private package directory: who may enter it, its lock, and which
// leftovers of earlier runs the start-up clean-up deletes.
#include "updater/package_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/file_tree.h"

namespace {

namespace up = launcher_lib::updater;
namespace fs = std::filesystem;
using launcher_test::TempDir;
using launcher_test::write_file;

// Creates a package directory, checks where and how it was made, and runs the stale-directory
// clean-up while it is still held. It then removes it twice and finally asks for one under a
// parent that does not exist.
TEST(PackageDir, IsPrivateLockedWhileInUseAndGoesWithEverythingInIt) {
  TempDir tmp;
  auto dir = up::PackageDir::create(tmp.path());
  ASSERT_TRUE(dir) << dir.error();
  const fs::path path = (*dir)->path();
  EXPECT_EQ(path.parent_path(), tmp.path());
  EXPECT_TRUE(path.filename().string().starts_with("quillan-launcher-update-"));
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Masking with 07777 keeps the permission, set-id and sticky bits only, so 0700 means access for
  // the owner alone and no special bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  write_file(path / "launcher-update-abc.deb", "package");
  // The PackageDir from create is still alive here, so its lock must keep the clean-up away from a
  // directory whose name matches the leftover pattern.
  up::remove_stale_package_dirs(tmp.path());
  EXPECT_TRUE(fs::exists(path / "launcher-update-abc.deb")) << "in use: locked";

  (*dir)->remove();
  EXPECT_FALSE(fs::exists(path));
  (*dir)->remove();  // once only

  // A parent that does not exist makes create fail, and the error names that parent followed by
  // the system's text for the failed call.
  auto missing = up::PackageDir::create(tmp.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot create the update directory in " +
                                 (tmp.path() / "missing").string() + ": No such file or directory");
}

// Builds one real leftover with nested content beside look-alikes: a directory symlink to another
// temporary tree, a plain file with the prefix, an unrelated directory with a package inside, and,
// only when run as root, a directory owned by another user.
TEST(PackageDir, StartUpRemovesOnlyThisUsersUnlockedLeftovers) {
  TempDir tmp, elsewhere;
  const fs::path stale = tmp.path() / "quillan-launcher-update-k1Lled";
  write_file(stale / "launcher-update-Xy12ab.deb", "left by a killed launcher");
  write_file(stale / "sub" / "deeper", "d");
  // Entries that only look like a leftover.
  write_file(elsewhere.path() / "keep", "k");
  fs::create_directory_symlink(elsewhere.path(), tmp.path() / "quillan-launcher-update-link");
  write_file(tmp.path() / "quillan-launcher-update-file", "f");
  write_file(tmp.path() / "unrelated" / "x.deb", "x");
  const fs::path foreign = tmp.path() / "quillan-launcher-update-foreign";
  // Only root can hand a directory to another owner with chown, so the foreign-owner case is built
  // and checked only then.
  const bool root = geteuid() == 0;
  if (root) {
    write_file(foreign / "theirs.deb", "t");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }

  up::remove_stale_package_dirs(tmp.path());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "keep"));
  // The link itself must still be there and not have been followed: the file it points to, checked
  // just above, is kept as well.
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "quillan-launcher-update-link"));
  EXPECT_TRUE(fs::exists(tmp.path() / "quillan-launcher-update-file"));
  EXPECT_TRUE(fs::exists(tmp.path() / "unrelated" / "x.deb"));
  if (root) {
    EXPECT_TRUE(fs::exists(foreign / "theirs.deb")) << "another user's directory";
  }

  up::remove_stale_package_dirs(tmp.path() / "missing");  // nothing to do, no failure
}

}  // namespace
