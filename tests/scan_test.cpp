// The local scan over real directory trees: what is listed, under which relative path, with
// which digest; what is passed over; and the bound on files in progress.
#include "downloader/scan.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stop_token>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "os/utf8.h"
#include "support/file_tree.h"

namespace launcher_lib::downloader {
void PrintTo(const ManifestEntry& entry, std::ostream* os) {
  *os << "{" << entry.size << ", " << entry.hash << "}";
}
}  // namespace launcher_lib::downloader

namespace fs = std::filesystem;
using launcher_lib::downloader::hash_file;
using launcher_lib::downloader::LocalFileMap;
using launcher_lib::downloader::ManifestEntry;
using launcher_lib::downloader::read_local_files;
using launcher_lib::os::utf8_lossy;
using launcher_test::find_regular_files;
using launcher_test::md5sum_of;
using launcher_test::TempDir;
using launcher_test::write_file;

namespace {

constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
constexpr const char* kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";

struct ScanCase {
  const char* name;
  // Builds the tree inside `base` and returns the path to scan.
  std::function<fs::path(const fs::path& base)> build;
  LocalFileMap expected;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<ScanCase>& scan_cases() {
  static const std::vector<ScanCase> cases = {
      {"absent directory", [](const fs::path& b) { return b / "missing"; }, {}},
      {"empty directory", [](const fs::path& b) { return b; }, {}},
      {"only directories and links",
       [](const fs::path& b) {
         fs::create_directories(b / "d/e");
         fs::create_symlink("/etc/hostname", b / "to-file");
         fs::create_symlink("nowhere", b / "dangling");
         fs::create_directory_symlink("/usr/share/doc", b / "d/to-dir");
         return b;
       },
       {}},
      {"root that is a regular file",
       [](const fs::path& b) {
         write_file(b / "f", "abc");
         return b / "f";
       },
       {{"", {3, kAbcMd5}}}},
      {"nested files; links and what lies behind them left out",
       [](const fs::path& b) {
         write_file(b / "c/top.txt", "abc");
         write_file(b / "c/sub/deeper/empty", "");
         write_file(b / "outside/secret", "abc");
         fs::create_symlink(b / "c/top.txt", b / "c/link-to-file");
         fs::create_symlink("gone", b / "c/sub/dangling");
         fs::create_directory_symlink(b / "outside", b / "c/linked-dir");
         ::mkfifo((b / "c/fifo").c_str(), 0600);
         return b / "c";
       },
       {{"top.txt", {3, kAbcMd5}}, {"sub/deeper/empty", {0, kEmptyMd5}}}},
      {"root that is a link to a directory is scanned through it",
       [](const fs::path& b) {
         write_file(b / "real/a/x", "abc");
         fs::create_directory_symlink(b / "real", b / "link");
         return b / "link";
       },
       {{"a/x", {3, kAbcMd5}}}},
      {"trailing separator on the root",
       [](const fs::path& b) {
         write_file(b / "r/x", "abc");
         return fs::path((b / "r").native() + "/");
       },
       {{"x", {3, kAbcMd5}}}},
      {"backslash in a name becomes a slash",
       [](const fs::path& b) {
         write_file(b / "dir\\file.txt", "abc");
         return b;
       },
       {{"dir/file.txt", {3, kAbcMd5}}}},
      {"invalid UTF-8 in names becomes U+FFFD",
       [](const fs::path& b) {
         write_file(b / "bad\xff.txt", "abc");
         write_file(b / "d\xc3(/cut\xe2\x82", "");
         return b;
       },
       {{"bad\xEF\xBF\xBD.txt", {3, kAbcMd5}}, {"d\xEF\xBF\xBD(/cut\xEF\xBF\xBD", {0, kEmptyMd5}}}},
  };
  return cases;
}

class ScanTree : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTree, ListsRegularFilesUnderTheirRelativePaths) {
  TempDir tmp;
  const fs::path root = GetParam().build(tmp.path());
  EXPECT_EQ(read_local_files(root), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanTree, testing::ValuesIn(scan_cases()),
                         [](const testing::TestParamInfo<ScanCase>& info) {
                           std::string name = info.param.name;
                           std::replace_if(
                               name.begin(), name.end(), [](char c) { return !std::isalnum(c); },
                               '_');
                           return name;
                         });

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequence) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\x80", "\uFFFD"},                      // stray continuation byte
      {"\xe2\x82", "\uFFFD"},                  // truncated three-byte sequence: one replacement
      {"\xe2\x82x", "\uFFFDx"},                // ... followed by ASCII
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong: lead never valid
      {"\xe0\x80\x80", "\uFFFD\uFFFD\uFFFD"},  // overlong three-byte form
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf0\x9f\x98", "\uFFFD"},
      {"\xff\xfe", "\uFFFD\uFFFD"},
  };
  for (const auto& [in, out] : table)
    EXPECT_EQ(utf8_lossy(in), out) << fmt::format("{:02x}", fmt::join(in, " "));
}

// When two files give the same relative path, the one later in the listing wins.
TEST(Scan, LaterDuplicatePathWins) {
  TempDir tmp;
  write_file(tmp.path() / "a\\b", "abc");
  write_file(tmp.path() / "a/b", "");
  const auto order = find_regular_files(tmp.path());
  ASSERT_EQ(order.size(), 2u);
  const bool backslash_last = order.back() == "a\\b";
  const auto map = read_local_files(tmp.path());
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("a/b").hash, backslash_last ? kAbcMd5 : kEmptyMd5);
}

// Many more files than the permit bound, in several directories and of several sizes, one of
// them well above the read chunk: every file is listed with md5sum's digest.
TEST(Scan, AgreesWithMd5sumOnALargerTree) {
  TempDir tmp;
  const fs::path root = tmp.path();
  for (int i = 0; i < 240; ++i) {
    std::string content(static_cast<std::size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26));
    write_file(root / fmt::format("d{}/e{}/f{}.dat", i % 7, i % 3, i), content);
  }
  std::string big(5 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(root / "big.bin", big);

  const auto map = read_local_files(root);
  const auto files = find_regular_files(root);
  ASSERT_EQ(map.size(), files.size());
  for (const auto& rel : files) {
    ASSERT_TRUE(map.contains(rel)) << rel;
    EXPECT_EQ(map.at(rel).hash, md5sum_of(root / rel)) << rel;
    EXPECT_EQ(map.at(rel).size, fs::file_size(root / rel)) << rel;
  }
}

// A file that ends exactly on a read, or one byte either side of it, is read to its end and no
// further, whatever the read size: sizes around every power of two from 4 KiB to 1 MiB.
TEST(HashFile, FilesEndingOnAndBesideAReadBoundary) {
  TempDir tmp;
  for (std::size_t power = 4 * 1024; power <= 1024 * 1024; power *= 2) {
    for (const std::size_t size : {power - 1, power, power + 1}) {
      std::string content(size, '\0');
      for (std::size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 11);
      const fs::path file = tmp.path() / fmt::format("f{}", size);
      write_file(file, content);
      EXPECT_EQ(hash_file(file), md5sum_of(file)) << size;
    }
  }
}

TEST(HashFile, DigestOrTheReadError) {
  TempDir tmp;
  write_file(tmp.path() / "abc", "abc");
  EXPECT_EQ(hash_file(tmp.path() / "abc"), kAbcMd5);
  EXPECT_EQ(hash_file(tmp.path() / "nope"),
            std::unexpected(std::string("No such file or directory (os error 2)")));
  EXPECT_EQ(hash_file(tmp.path()), std::unexpected(std::string("Is a directory (os error 21)")));
}

// With the permissions of an ordinary user: an unreadable directory and an unreadable file are
// passed over and everything after them is still listed; a root that cannot be searched gives
// an empty map.
TEST(Scan, PassesOverWhatCannotBeRead) {
  if (!launcher_test::can_run_unprivileged())
    GTEST_SKIP() << "running as root and cannot switch to the user nobody, so permission bits "
                    "would not stop any read";
  launcher_test::run_unprivileged([] {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    for (const char* dir : {"a", "b", "c"}) {
      write_file(root / dir / "ok", "abc");
      write_file(root / dir / "locked-dir/inside", "abc");
      write_file(root / dir / "locked-file", "abc");
      fs::permissions(root / dir / "locked-dir", fs::perms::none);
      fs::permissions(root / dir / "locked-file", fs::perms::none);
    }
    const LocalFileMap expected = {
        {"a/ok", {3, kAbcMd5}}, {"b/ok", {3, kAbcMd5}}, {"c/ok", {3, kAbcMd5}}};
    EXPECT_EQ(read_local_files(root), expected);

    write_file(tmp.path() / "shut/inner/x", "abc");
    fs::permissions(tmp.path() / "shut", fs::perms::owner_read);
    EXPECT_EQ(read_local_files(tmp.path() / "shut/inner"), LocalFileMap{});
  });
}

// Holds every open of a file in one directory until it is answered (fanotify permission
// events); closing the group lets everything through.
class OpenGate {
 public:
  explicit OpenGate(const fs::path& dir) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fd_ >= 0 && ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                    dir.c_str()) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~OpenGate() {
    allow_all();
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Waits up to `timeout` for held opens; returns the names of newly held files.
  std::vector<std::string> wait(std::chrono::milliseconds timeout) {
    std::vector<std::string> names;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
      return names;
    alignas(fanotify_event_metadata) char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->fd < 0)
        continue;
      char target[4096];
      const ssize_t len =
          ::readlink(fmt::format("/proc/self/fd/{}", event->fd).c_str(), target, sizeof target);
      names.push_back(fs::path(std::string(target, len > 0 ? len : 0)).filename());
      held_.push_back(event->fd);
    }
    return names;
  }

  void allow_all() {
    for (int fd : held_) {
      fanotify_response response{fd, FAN_ALLOW};
      [[maybe_unused]] auto w = ::write(fd_, &response, sizeof response);
      ::close(fd);
    }
    held_.clear();
  }

 private:
  int fd_ = -1;
  std::vector<int> held_;
};

// The scan holds at most 50 files open at once, and a file removed after the listing, before
// its turn, is simply absent while every other file is listed.
TEST(Scan, AtMostFiftyFilesInProgressAndAVanishedFileIsLeftOut) {
  TempDir tmp;
  const fs::path root = tmp.path() / "many";
  constexpr int kFiles = 130;
  for (int i = 0; i < kFiles; ++i)
    write_file(root / fmt::format("f{:03}", i), fmt::format("content {}", i));
  std::optional<OpenGate> held(std::in_place, root);
  OpenGate& gate = *held;
  if (!gate.ok())
    GTEST_SKIP() << "fanotify permission events are not available here (they need "
                    "CAP_SYS_ADMIN): "
                 << std::strerror(errno);

  auto scan = std::async(std::launch::async, [&] { return read_local_files(root); });
  std::set<std::string> opened;
  while (opened.size() < 50) {
    const auto names = gate.wait(std::chrono::seconds(20));
    ASSERT_FALSE(names.empty()) << "only " << opened.size() << " files were opened at once";
    opened.insert(names.begin(), names.end());
  }
  // While those 50 are held, no further file may be opened.
  EXPECT_EQ(gate.wait(std::chrono::milliseconds(300)), std::vector<std::string>{});
  EXPECT_EQ(opened.size(), 50u);

  std::string victim;
  for (int i = 0; i < kFiles && victim.empty(); ++i) {
    if (!opened.contains(fmt::format("f{:03}", i)))
      victim = fmt::format("f{:03}", i);
  }
  fs::remove(root / victim);
  gate.allow_all();
  while (scan.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    gate.wait(std::chrono::milliseconds(10));
    gate.allow_all();
  }
  held.reset();  // md5sum below must not be held up
  const auto map = scan.get();
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kFiles - 1));
  EXPECT_FALSE(map.contains(victim));
  for (const auto& [rel, entry] : map)
    EXPECT_EQ(entry.hash, md5sum_of(root / rel)) << rel;
}

// A stop asked for while files are being read lets those finish and opens no further file;
// asked for before the scan, it lists nothing.
TEST(Scan, AStopEndsTheScanWithoutOpeningFurtherFiles) {
  TempDir tmp;
  const fs::path root = tmp.path() / "many";
  constexpr int kFiles = 130;
  for (int i = 0; i < kFiles; ++i)
    write_file(root / fmt::format("f{:03}", i), "abc");
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(read_local_files(root, stopped.get_token()), LocalFileMap{});

  std::optional<OpenGate> held(std::in_place, root);
  OpenGate& gate = *held;
  if (!gate.ok())
    GTEST_SKIP() << "fanotify permission events are not available here (they need "
                    "CAP_SYS_ADMIN): "
                 << std::strerror(errno);
  std::stop_source stop;
  auto scan =
      std::async(std::launch::async, [&] { return read_local_files(root, stop.get_token()); });
  std::set<std::string> opened;
  while (opened.size() < 50) {
    const auto names = gate.wait(std::chrono::seconds(20));
    ASSERT_FALSE(names.empty()) << "only " << opened.size() << " files were opened at once";
    opened.insert(names.begin(), names.end());
  }
  stop.request_stop();
  gate.allow_all();
  while (scan.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    const auto late = gate.wait(std::chrono::milliseconds(10));
    opened.insert(late.begin(), late.end());
    gate.allow_all();
  }
  EXPECT_EQ(opened.size(), 50u);
  EXPECT_LE(scan.get().size(), 50u);
}

// A digest recorded for a file is taken while the file keeps its inode, size and times, so the
// file is not read; a file that was replaced, resized or touched since is read again.
TEST(Scan, WrittenDigestsStandForUnchangedFilesOnly) {
  TempDir tmp;
  const fs::path root = tmp.path();
  for (const char* name : {"same", "resized", "touched", "replaced", "removed"})
    write_file(root / name, "abc");
  launcher_lib::downloader::WrittenDigests written;
  for (const char* name : {"same", "resized", "touched", "replaced", "removed"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root / name).c_str(), &st), 0);
    written.add(st, "recorded");
  }
  write_file(root / "resized", "abcd");
  const timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "touched").c_str(), times, 0), 0);
  write_file(root / "new", "abc");
  fs::rename(root / "new", root / "replaced");
  fs::remove(root / "removed");

  const LocalFileMap expected = {{"same", {3, "recorded"}},
                                 {"resized", {4, md5sum_of(root / "resized")}},
                                 {"touched", {3, kAbcMd5}},
                                 {"replaced", {3, kAbcMd5}}};
  EXPECT_EQ(read_local_files(root, {}, &written), expected);
  EXPECT_EQ(read_local_files(root).at("same").hash, kAbcMd5) << "without the record, it is read";
}

}  // namespace
