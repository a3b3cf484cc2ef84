// Orphan clean-up over real directory trees: what is deleted and reported, in which order, and
// what always stays.
#include "downloader/orphans.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "os/walk.h"
#include "support/file_tree.h"

namespace fs = std::filesystem;
using launcher_lib::downloader::clean_orphaned_files;
using launcher_lib::downloader::ManifestEntry;
using launcher_test::find_regular_files;
using launcher_test::TempDir;
using launcher_test::write_file;

namespace {

using Files = std::unordered_map<std::string, ManifestEntry>;
using Paths = std::vector<std::string>;

// Builds a manifest whose keys are the given paths. Only the keys matter to these cases, so every
// entry gets the same size and digest.
Files listing(std::initializer_list<const char*> paths) {
  Files files;
  for (const char* p : paths)
    files.emplace(p, ManifestEntry{1, "00000000000000000000000000000000"});
  return files;
}

// Uses symlink_status so that a link, including a dangling one, counts as present by itself and
// not by its target. Any error other than "not found" gives a type other than not_found, so it
// also counts as present.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

struct CleanCase {
  const char* name;
  // Builds the tree inside `base` and returns the directory to clean.
  std::function<fs::path(const fs::path& base)> build;
  Files files;
  // Relative to the directory being cleaned, not to `base`. An empty string stands for that
  // directory itself, when it is a file.
  Paths deleted;    // in any order; the order is checked separately
  Paths remaining;  // relative to `base`
};

// Lets googletest show the case name in failure messages, where it would otherwise dump the
// struct's bytes.
void PrintTo(const CleanCase& c, std::ostream* os) {
  *os << c.name;
}

// Built once and kept static, because ValuesIn reads the vector when the suite is instantiated.
const std::vector<CleanCase>& clean_cases() {
  static const std::vector<CleanCase> cases = {
      {"absent directory", [](const fs::path& b) { return b / "missing"; }, {}, {}, {}},
      {"every file listed",
       [](const fs::path& b) {
         write_file(b / "i/a", "1");
         write_file(b / "i/d/b", "2");
         return b / "i";
       },
       listing({"a", "d/b"}),
       {},
       {"i/a", "i/d/b"}},
      {"empty listing deletes every file, keeps directories",
       [](const fs::path& b) {
         // With nothing listed, both files go, but the emptied directories d and d/e stay.
         write_file(b / "i/a", "1");
         write_file(b / "i/d/e/b", "2");
         return b / "i";
       },
       {},
       {"a", "d/e/b"},
       {"i/d/e"}},
      {"letter case counts",
       [](const fs::path& b) {
         write_file(b / "i/Data/Map.otbm", "1");
         write_file(b / "i/data/map.otbm", "2");
         return b / "i";
       },
       listing({"data/map.otbm"}),
       {"Data/Map.otbm"},
       {"i/data/map.otbm"}},
      {"no folding of dot or double slash",
       [](const fs::path& b) {
         // Each listed spelling differs from "d/x" as a string, so none of them protects it:
         // lookup is by exact key.
         write_file(b / "i/d/x", "1");
         return b / "i";
       },
       listing({"./d/x", "d//x", "/d/x", "d/x/"}),
       {"d/x"},
       {}},
      {"backslash name looked up and listed with slashes",
       [](const fs::path& b) {
         // On POSIX a backslash is an ordinary byte in a name. The file is looked up and reported
         // with slashes, yet the one on disk keeps its backslash.
         write_file(b / "i/keep\\me", "1");
         write_file(b / "i/drop\\me", "2");
         return b / "i";
       },
       listing({"keep/me"}),
       {"drop/me"},
       {"i/keep\\me"}},
      {"invalid UTF-8 listed with U+FFFD, deleted under its own name",
       [](const fs::path& b) {
         // The report shows U+FFFD, but the deletion must use the raw bytes. The file-count check
         // confirms that something was really removed.
         write_file(b / "i/bad\xff", "1");
         write_file(b / "i/kept\xfe", "2");
         return b / "i";
       },
       listing({"kept\xEF\xBF\xBD"}),
       {"bad\xEF\xBF\xBD"},
       {"i/kept\xfe"}},
      {"links stay and linked directories are not entered",
       [](const fs::path& b) {
         write_file(b / "outside/precious", "1");
         write_file(b / "i/orphan", "2");
         // Even with an empty listing, links are never deleted and the linked directory is not
         // walked into, so outside/precious survives.
         fs::create_directory_symlink(b / "outside", b / "i/linked-dir");
         fs::create_symlink(b / "outside/precious", b / "i/link-to-file");
         fs::create_symlink("gone", b / "i/dangling");
         return b / "i";
       },
       {},
       {"orphan"},
       {"outside/precious", "i/linked-dir", "i/link-to-file", "i/dangling"}},
      {"root link is followed",
       [](const fs::path& b) {
         // Only the root may be a link. The walk starts through it and cleans the real directory
         // behind it.
         write_file(b / "real/orphan", "1");
         fs::create_directory_symlink(b / "real", b / "i");
         return b / "i";
       },
       {},
       {"orphan"},
       {"i", "real"}},
      {"root that is an unlisted file is deleted",
       [](const fs::path& b) {
         // A root that is a regular file is checked under the empty relative path. Since "f" is
         // not "", the file is deleted and reported as "".
         write_file(b / "f", "1");
         return b / "f";
       },
       listing({"f"}),
       {""},
       {}},
      {"root that is a file listed under the empty path stays",
       [](const fs::path& b) {
         write_file(b / "f", "1");
         return b / "f";
       },
       listing({""}),
       {},
       {"f"}},
  };
  return cases;
}

class CleanTree : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanTree, DeletesExactlyTheUnlistedRegularFiles) {
  TempDir tmp;
  const auto& c = GetParam();
  const fs::path dir = c.build(tmp.path());
  // Zero when the root is absent or is a file, because find_regular_files only walks directories.
  const auto count_files = [&] {
    return fs::is_directory(dir) ? find_regular_files(dir).size() : 0;
  };
  const std::size_t before = count_files();
  auto deleted = clean_orphaned_files(dir, c.files);
  // What is reported was really deleted, under whatever name it has on disk.
  if (!c.deleted.empty() && c.deleted[0] != "") {
    EXPECT_EQ(before - count_files(), c.deleted.size());
  }
  // Both lists are sorted, so only the set of paths is compared here; ReportsDeletionsInWalkOrder
  // checks the order.
  std::sort(deleted.begin(), deleted.end());
  Paths expected = c.deleted;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(deleted, expected);
  for (const auto& rel : c.remaining)
    EXPECT_TRUE(present(tmp.path() / rel)) << rel;
  // Each reported path must now be gone under its own name, relative to the cleaned directory.
  for (const auto& rel : c.deleted)
    EXPECT_FALSE(present(rel.empty() ? dir : dir / rel)) << rel;
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanTree, testing::ValuesIn(clean_cases()),
                         [](const testing::TestParamInfo<CleanCase>& info) {
                           // Test names may hold only letters, digits and underscores, so every
                           // other character becomes '_'.
                           std::string name = info.param.name;
                           std::replace_if(
                               name.begin(), name.end(), [](char c) { return !std::isalnum(c); },
                               '_');
                           return name;
                         });

// Deletions follow the walk: depth first in listing order, as `find` lists the same tree.
TEST(CleanOrphanedFiles, ReportsDeletionsInWalkOrder) {
  TempDir tmp;
  for (int i = 0; i < 60; ++i)
    write_file(tmp.path() / std::to_string(i % 5) / std::to_string(i % 3) / std::to_string(i), "x");
  const Paths order = find_regular_files(tmp.path());
  // With an empty listing every file is deleted, so the report must match the reference walk one
  // for one.
  EXPECT_EQ(clean_orphaned_files(tmp.path(), {}), order);
  EXPECT_EQ(find_regular_files(tmp.path()), Paths{});
}

// The clean-up deletes each file through the descriptor of the directory the walk read it
// from: once the walk has reached "sub/victim", swapping "sub" for a link to another directory
// must not lead the deletion there.
TEST(CleanOrphanedFiles, DeletionGoesThroughTheWalkedDirectoryNotThePath) {
  using launcher_lib::os::DirectoryWalk;
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  write_file(root / "sub/victim", "walked");
  write_file(tmp.path() / "outside/victim", "precious");

  DirectoryWalk walk(root);
  std::optional<launcher_lib::os::WalkEntry> entry;
  // Stops with `entry` on sub/victim while the walk still holds that directory's descriptor.
  while ((entry = walk.next()) && entry->relative != "sub/victim") {
  }
  ASSERT_TRUE(entry.has_value());
  // Moves the walked directory away and puts a link to "outside" at its old name.
  fs::rename(root / "sub", root / "moved");
  fs::create_directory_symlink(tmp.path() / "outside", root / "sub");

  ASSERT_GE(walk.last_entry_dir_fd(), 0);
  // Unlinks by bare file name relative to the held descriptor, which still points at the directory
  // now named "moved".
  EXPECT_EQ(::unlinkat(walk.last_entry_dir_fd(), entry->path.filename().c_str(), 0), 0);
  EXPECT_FALSE(present(root / "moved/victim"));
  EXPECT_TRUE(present(tmp.path() / "outside/victim"));
}

// With the permissions of an ordinary user: a file in a directory that is not writable stays
// and is not listed, and the files after it are still cleaned; an unreadable directory is
// passed over.
TEST(CleanOrphanedFiles, AFileThatCannotBeDeletedStaysAndTheWalkGoesOn) {
  // Root ignores permission bits, so the test only means something under an ordinary user.
  if (!launcher_test::can_run_unprivileged())
    GTEST_SKIP() << "running as root and cannot switch to the user nobody, so permission bits "
                    "would not stop any deletion";
  launcher_test::run_unprivileged([] {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    for (const char* dir : {"a", "b", "c"}) {
      write_file(root / dir / "orphan", "1");
      write_file(root / dir / "frozen/orphan", "1");
      write_file(root / dir / "sealed/orphan", "1");
      // Read and search but no write: the entry is listed, but unlinking it fails.
      fs::permissions(root / dir / "frozen", fs::perms::owner_read | fs::perms::owner_exec);
      // No permissions at all: the directory cannot be opened, so the walk skips it.
      fs::permissions(root / dir / "sealed", fs::perms::none);
    }
    auto deleted = clean_orphaned_files(root, {});
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (Paths{"a/orphan", "b/orphan", "c/orphan"}));
    for (const char* dir : {"a", "b", "c"}) {
      EXPECT_TRUE(present(root / dir / "frozen/orphan")) << dir;
      // Search permission is given back first, since otherwise checking for sealed/orphan would
      // fail and show the file as missing.
      fs::permissions(root / dir / "sealed", fs::perms::owner_all);
      EXPECT_TRUE(present(root / dir / "sealed/orphan")) << dir;
    }
  });
}

}  // namespace
