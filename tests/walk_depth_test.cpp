// The directory walk's memory over a deep chain of directories. A suite of its own: it counts
// every allocation of the process through a replaced global operator new.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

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

// A chain of `depth` directories named "d" below `root`, with one file at the bottom; made
// through descriptors, since the chain's path is longer than the system takes in one call.
void make_chain(const fs::path& root, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
}

// Removes the chain again, from the bottom, through descriptors.
void remove_chain(const fs::path& root, int depth) {
  std::vector<int> fds{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (int i = 0; i < depth && fds.back() >= 0; ++i)
    fds.push_back(::openat(fds.back(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fds.back() >= 0)
    ::unlinkat(fds.back(), "bottom.txt", 0);
  for (std::size_t i = fds.size() - 1; i > 0; --i) {
    ::close(fds[i]);
    ::unlinkat(fds[i - 1], "d", AT_REMOVEDIR);
  }
  ::close(fds[0]);
}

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
  remove_chain(dir.path(), kDepth);

  EXPECT_EQ(entries, kDepth + 2u);  // the root, the chain and the file
  EXPECT_EQ(deepest, kDepth + 1u);
  std::string expected;
  for (int i = 0; i < kDepth; ++i)
    expected += "d/";
  EXPECT_EQ(bottom, expected + "bottom.txt");
  EXPECT_LT(peak, std::size_t{4} << 20) << "peak bytes held by the walk";
}

}  // namespace
