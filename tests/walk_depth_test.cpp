// Deep chains of directories: the directory walk's memory, and the walk and each of its users
// under the usual open-file limit of a desktop. A suite of its own: it counts every allocation
// of the process through a replaced global operator new.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "downloader/extract.h"
#include "downloader/orphans.h"
#include "downloader/scan.h"
#include "os/remove_tree.h"
#include "os/walk.h"
#include "support/file_tree.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p)
    throw std::bad_alloc();
  const std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (!p)
    return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return counted(size);
}
void* operator new[](std::size_t size) {
  return counted(size);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}

namespace {

namespace fs = std::filesystem;
using launcher_lib::os::DirectoryWalk;
using launcher_lib::os::EntryType;
using launcher_test::chain_bottom;
using launcher_test::find_regular_files;
using launcher_test::make_chain;
using launcher_test::remove_chain;
using launcher_test::run_with_open_file_limit;

// 1,500 levels: with memory that grows by the square of the depth the walk would hold tens of
// MB at once here; walking it linearly holds well under one.
TEST(WalkDepth, MemoryGrowsLinearlyWithTheDepthOfAChain) {
  constexpr int kDepth = 1500;
  launcher_test::TempDir dir;
  make_chain(dir.path(), kDepth);

  std::size_t entries = 0;
  std::size_t deepest = 0;
  std::string bottom;
  const std::size_t before = live_bytes.load();
  peak_bytes = before;
  {
    DirectoryWalk walk(dir.path());
    while (auto entry = walk.next()) {
      ++entries;
      deepest = std::max(deepest, entry->depth);
      if (entry->type == EntryType::RegularFile)
        bottom = entry->relative;
    }
  }
  const std::size_t peak = peak_bytes.load() - before;
  remove_chain(dir.path());

  EXPECT_EQ(entries, kDepth + 2u);  // the root, the chain and the file
  EXPECT_EQ(deepest, kDepth + 1u);
  std::string expected;
  for (int i = 0; i < kDepth; ++i)
    expected += "d/";
  EXPECT_EQ(bottom, expected + "bottom.txt");
  EXPECT_LT(peak, std::size_t{4} << 20) << "peak bytes held by the walk";
}

// Deeper than the open-file limit of a desktop session, so a walk that held a descriptor per
// level would run out half-way.
constexpr int kDeepChain = 2500;
constexpr rlim_t kDesktopOpenFiles = 1024;

// Every entry of the chain, files in the order `find` lists them, and each directory reported
// again once everything below it was, innermost first.
TEST(WalkDepth, ADeepChainIsWalkedInFullUnderTheUsualOpenFileLimit) {
  run_with_open_file_limit(kDesktopOpenFiles, [] {
    launcher_test::TempDir dir;
    make_chain(dir.path(), kDeepChain, /*side_files=*/true);
    std::vector<std::string> files;
    std::size_t directories = 0;
    std::vector<std::string> unfinished;  // directories not yet reported again
    {
      DirectoryWalk walk(dir.path(), {.with_paths = false, .directories_after = true});
      while (auto entry = walk.next()) {
        if (entry->type == EntryType::RegularFile) {
          files.push_back(entry->relative);
        } else if (entry->type == EntryType::Directory && !entry->after) {
          ++directories;
          unfinished.push_back(entry->relative);
        } else if (entry->after) {
          ASSERT_FALSE(unfinished.empty());
          EXPECT_EQ(entry->relative, unfinished.back());
          unfinished.pop_back();
        }
      }
    }
    EXPECT_TRUE(unfinished.empty());
    EXPECT_EQ(directories, 2u * kDeepChain + 1);  // the root, and "d" and "e" on every level
    EXPECT_EQ(files, find_regular_files(dir.path()));
    EXPECT_EQ(files.size(), kDeepChain + 1u);
    remove_chain(dir.path());
  });
}

// The walk's users reach the bottom of the chain under the same limit: the scan lists and
// hashes the deepest file, the clean-up deletes it, and the tree can be removed whole.
TEST(WalkDepth, TheScanTheCleanUpAndTheRemovalReachTheBottom) {
  run_with_open_file_limit(kDesktopOpenFiles, [] {
    launcher_test::TempDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directory(tree);
    make_chain(tree, kDeepChain, /*side_files=*/true);
    const std::string bottom = chain_bottom(kDeepChain);

    const auto map = launcher_lib::downloader::read_local_files(tree);
    EXPECT_EQ(map.size(), kDeepChain + 1u);
    ASSERT_TRUE(map.contains(bottom));
    EXPECT_EQ(map.at(bottom).hash, "71f262d796bed1ab30e8a2d5a8ddee6f");  // md5 of "bottom"
    EXPECT_EQ(map.at(bottom).size, 6u);

    auto listed = map;
    listed.erase(bottom);
    EXPECT_EQ(launcher_lib::downloader::clean_orphaned_files(tree, listed),
              std::vector<std::string>{bottom});
    EXPECT_EQ(find_regular_files(tree).size(), std::size_t{kDeepChain});

    auto removed = launcher_lib::os::remove_tree(tree);
    EXPECT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    if (!removed)
      remove_chain(tree);
  });
}

// An archive entry at the bottom of the chain, made by Python's zipfile, is unpacked under the
// same limit.
TEST(WalkDepth, AnArchiveEntryAtTheBottomIsUnpacked) {
  run_with_open_file_limit(kDesktopOpenFiles, [] {
    launcher_test::TempDir dir;
    const fs::path archive = dir.path() / "deep.zip";
    const std::string command = fmt::format(
        "/usr/bin/python3 -c \"import zipfile, sys\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "  z.writestr('d/' * {} + 'bottom.txt', 'bottom')\n"
        "  z.writestr('top.txt', 'top')\" '{}'",
        kDeepChain, archive.native());
    ASSERT_EQ(std::system(command.c_str()), 0);
    const fs::path out = dir.path() / "out";

    auto extracted = launcher_lib::downloader::extract_archive(archive, out);
    ASSERT_TRUE(extracted) << extracted.error();
    auto files = find_regular_files(out);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{chain_bottom(kDeepChain), "top.txt"}));
    remove_chain(out);
  });
}

struct SwapCase {
  const char* name;
  // Changes the tree once the walk is at the bottom of the chain below `root`.
  std::function<void(const fs::path& root, const fs::path& outside)> swap;
  std::size_t fewest_side_files;  // of the chain's `kLevels` files named "f"
};

class WalkReturning : public testing::TestWithParam<SwapCase> {
 protected:
  static constexpr int kLevels = 3 * DirectoryWalk::kHeldLevels;
};

void PrintTo(const SwapCase& c, std::ostream* os) {
  *os << c.name;
}

// The walk comes back to levels it let go of after the tree changed under it: it goes on in
// the very directories it was in, never through a link, and passes over a level it cannot
// find again.
TEST_P(WalkReturning, GoesOnInTheSameDirectoriesAndNeverThroughALink) {
  launcher_test::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  fs::create_directory(root);
  for (const char* name : {"escaped", "d/escaped", "d/d/escaped", "e/escaped", "d/e/escaped"})
    launcher_test::write_file(outside / name, "x");
  make_chain(root, kLevels, /*side_files=*/true);

  std::size_t side_files = 0;
  std::vector<std::string> escaped;
  DirectoryWalk walk(root, {.with_paths = false});
  bool swapped = false;
  while (auto entry = walk.next()) {
    if (entry->relative.ends_with("escaped"))
      escaped.push_back(entry->relative);
    if (entry->relative == "f" || entry->relative.ends_with("/f"))
      ++side_files;
    if (!swapped && entry->relative == chain_bottom(kLevels)) {
      GetParam().swap(root, outside);
      swapped = true;
    }
  }
  EXPECT_TRUE(swapped);
  EXPECT_EQ(escaped, std::vector<std::string>{});
  // (A directory renamed in the root may come up in the root's listing again and be walked
  // under its new name, so there is no upper bound.)
  EXPECT_GE(side_files, GetParam().fewest_side_files);
  fs::remove_all(root / "away");  // a short chain: the system's removal manages it
  fs::remove_all(root / "moved");
  remove_chain(root);
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, WalkReturning,
    testing::Values(SwapCase{"first_level_swapped_for_a_link",
                             [](const fs::path& root, const fs::path& outside) {
                               fs::rename(root / "d", root / "moved");
                               fs::create_directory_symlink(outside, root / "d");
                             },
                             3 * DirectoryWalk::kHeldLevels},
                    SwapCase{"second_level_moved_out_of_the_first",
                             [](const fs::path& root, const fs::path&) {
                               fs::rename(root / "d/d", root / "away");
                             },
                             3 * DirectoryWalk::kHeldLevels},
                    // The first level is found neither through ".." nor by its name: what was left
                    // of its listing (at most its "f") is passed over.
                    SwapCase{"second_level_moved_out_and_the_first_swapped_for_a_link",
                             [](const fs::path& root, const fs::path& outside) {
                               fs::rename(root / "d/d", root / "away");
                               fs::rename(root / "d", root / "moved");
                               fs::create_directory_symlink(outside, root / "d");
                             },
                             3 * DirectoryWalk::kHeldLevels - 1}),
    [](const testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

}  // namespace
