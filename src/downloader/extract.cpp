#include "downloader/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "downloader/zip/archive.h"
#include "downloader/zip/decoder.h"
#include "downloader/zip/names.h"
#include "os/error.h"
#include "os/file.h"
#include "runtime/runtime.h"
#include "transfer/stages.h"

namespace launcher_lib::downloader {
namespace {

// Compressed input is read and decompressed output written in chunks of these sizes. Chunks
// that stay in the CPU cache between decompression, CRC and write measured clearly faster:
// 256 KiB and larger output chunks spent about twice as long in the kernel's write copy.
constexpr std::size_t kInputChunk = 64 * 1024;
constexpr std::size_t kOutputChunk = 64 * 1024;

// mkdir -p for the destination itself; links on the way to it are followed. 0 or an errno.
int make_directories(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0)
    return 0;
  int err = errno;
  if (err == ENOENT) {
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty() || parent == path)
      return err;
    if (const int r = make_directories(parent); r != 0)
      return r;
    if (::mkdir(path.c_str(), 0777) == 0)
      return 0;
    err = errno;
  }
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return 0;
  return err;
}

// Directories below the destination, opened one component at a time without following
// links. The chain of the last walk stays open, so entries of one directory cost no lookups.
class DirectoryWalker {
 public:
  explicit DirectoryWalker(std::filesystem::path root) : root_path_(std::move(root)) {}

  // The directory at `path` (below the destination), created with its missing ancestors.
  // Error: the operating-system error text.
  std::expected<int, std::string> open(std::string_view path) {
    if (!root_) {
      auto root = os::open(root_path_, O_RDONLY | O_DIRECTORY);
      if (!root && root.error() == ENOENT) {
        if (const int err = make_directories(root_path_); err != 0)
          return std::unexpected(os::error_text(err));
        root = os::open(root_path_, O_RDONLY | O_DIRECTORY);
      }
      if (!root)
        return std::unexpected(os::error_text(root.error()));
      root_ = std::move(*root);
    }
    // The operations of the walk: directory names and "..".
    std::vector<std::string_view> steps;
    zip::for_each_component(path, [&](std::string_view step) { steps.push_back(step); });
    bool climbs = false;
    for (const auto step : steps)
      climbs = climbs || step == "..";
    std::size_t start = 0;
    if (climbs) {
      chain_.clear();  // walk every step again: directories left by ".." are still created
    } else {
      while (start < steps.size() && start < chain_.size() && chain_[start].first == steps[start])
        ++start;
      chain_.resize(start);
    }
    for (std::size_t i = start; i < steps.size(); ++i) {
      if (steps[i] == "..") {
        if (!chain_.empty())  // the name check keeps ".." from climbing above the root
          chain_.pop_back();
        continue;
      }
      auto fd = step_into(current(), std::string(steps[i]), i + 1 == steps.size());
      if (!fd) {
        chain_.clear();
        return std::unexpected(fd.error());
      }
      chain_.emplace_back(std::string(steps[i]), std::move(*fd));
    }
    return current();
  }

 private:
  int current() const { return chain_.empty() ? root_.get() : chain_.back().second.get(); }

  // `last`: the name is the directory to create itself, not one on the way to it.
  static std::expected<os::Fd, std::string> step_into(int parent, const std::string& name,
                                                      bool last) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    auto fd = os::open_at(parent, name.c_str(), kFlags);
    if (!fd && fd.error() == ENOENT) {
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(os::error_text(errno));
      fd = os::open_at(parent, name.c_str(), kFlags);
    }
    if (fd)
      return std::move(*fd);
    int err = fd.error();
    if (err == ENOTDIR) {
      // Something other than a directory stands there: a link is not followed; otherwise the
      // error is mkdir's for the whole path: EEXIST for the directory itself, ENOTDIR for a
      // file on the way to it.
      struct stat st {};
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      else
        err = last ? EEXIST : ENOTDIR;
    }
    return std::unexpected(os::error_text(err));
  }

  std::filesystem::path root_path_;
  os::Fd root_;
  std::vector<std::pair<std::string, os::Fd>> chain_;
};

// The MD5 of each unpacked file, computed from the bytes written on a thread of its own, so
// that where a second core is free the digest costs the unpacking no time. The unpacker fills
// one slot at a time and hands it over; at most kSlots are in flight, so memory stays bounded.
class BackgroundMd5 {
 public:
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kSlotSize = 1024 * 1024;  // 16 output chunks: few hand-overs

  BackgroundMd5() {
    for (std::size_t i = 0; i < kSlots; ++i) {
      slots_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kSlotSize));
      free_.push_back(i);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~BackgroundMd5() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    thread_.join();
  }
  BackgroundMd5(const BackgroundMd5&) = delete;
  BackgroundMd5& operator=(const BackgroundMd5&) = delete;

  // A free slot to fill; waits while every slot is with the hasher.
  std::span<std::uint8_t> slot() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !free_.empty(); });
    current_ = free_.back();
    free_.pop_back();
    return {slots_[current_].get(), kSlotSize};
  }

  // Hands the first `length` bytes of the slot last given out to the hasher; `last` ends the
  // file, whose digest then follows those of the files before it.
  void submit(std::size_t length, bool last) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({current_, length, last});
    }
    work_.notify_one();
  }

  // Waits until every file handed over is digested: their digests in the order of the files.
  std::vector<std::string> finish() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return queue_.empty() && free_.size() == kSlots; });
    return std::move(digests_);
  }

 private:
  struct Item {
    std::size_t slot;
    std::size_t length;
    bool last;
  };

  void run() {
    std::optional<transfer::Md5Digest> digest;
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (stopping_)
        return;
      const Item item = queue_.front();
      queue_.pop_front();
      lock.unlock();
      if (!digest)
        digest.emplace();
      (void)digest->take(
          std::string_view(reinterpret_cast<const char*>(slots_[item.slot].get()), item.length));
      std::string hex;
      if (item.last) {
        hex = digest->hex().value_or(std::string());  // empty never equals a manifest hash
        digest.reset();
      }
      lock.lock();
      if (item.last)
        digests_.push_back(std::move(hex));
      free_.push_back(item.slot);
      freed_.notify_all();
    }
  }

  std::vector<std::unique_ptr<std::uint8_t[]>> slots_;
  std::mutex mutex_;
  std::condition_variable work_;   // an item was queued, or the hasher is to stop
  std::condition_variable freed_;  // a slot came back
  std::vector<std::size_t> free_;
  std::deque<Item> queue_;
  std::size_t current_ = 0;
  std::vector<std::string> digests_;
  bool stopping_ = false;
  std::thread thread_;
};

// Decompresses one entry into `out_fd`, checking its CRC-32 at the end; with `md5`, the bytes
// also go to it, as one file. Error: the I/O text.
std::expected<void, std::string> copy_entry(int archive_fd, const zip::Entry& entry,
                                            const zip::EntryData& data, int out_fd,
                                            std::vector<std::uint8_t>& input,
                                            std::vector<std::uint8_t>& output, BackgroundMd5* md5) {
  zip::RangeReader reader(archive_fd, data.offset, data.size, input);
  const auto decoder = zip::make_decoder(entry.method, reader, entry.uncompressed_size);
  uLong crc = crc32(0, nullptr, 0);
  std::span<std::uint8_t> slot = md5 != nullptr ? md5->slot() : std::span(output);
  std::size_t filled = 0;
  for (;;) {
    if (filled == slot.size()) {
      md5->submit(filled, false);
      slot = md5->slot();
      filled = 0;
    }
    const auto chunk = slot.subspan(filled, std::min(kOutputChunk, slot.size() - filled));
    auto n = decoder->read(chunk);
    if (!n)
      return std::unexpected(n.error());
    if (*n == 0)
      break;
    crc = crc32(crc, chunk.data(), static_cast<uInt>(*n));
    if (auto w = os::write_all(out_fd, chunk.data(), *n); !w)
      return std::unexpected(os::error_text(w.error()));
    if (md5 != nullptr)
      filled += *n;
  }
  if (crc != entry.crc32)
    return std::unexpected(std::string("Invalid checksum"));
  if (md5 != nullptr)
    md5->submit(filled, true);
  return {};
}

}  // namespace

std::expected<void, std::string> extract_zip(const std::filesystem::path& archive_path,
                                             const std::filesystem::path& destination,
                                             WrittenDigests* written) {
  // O_NONBLOCK: a FIFO or device standing there must not keep the unpacking waiting; on a
  // regular file it changes nothing.
  const auto archive_fd = os::open(archive_path, O_RDONLY | O_NONBLOCK);
  if (!archive_fd)
    return std::unexpected(
        fmt::format("Failed to open zip: {}", os::error_text(archive_fd.error())));
  auto archive = zip::Archive::open(archive_fd->get());
  if (!archive)
    return std::unexpected(fmt::format("Invalid zip archive: {}", archive.error()));

  std::vector<std::uint8_t> input(kInputChunk);
  std::vector<std::uint8_t> output(kOutputChunk);
  DirectoryWalker directories(destination);
  std::optional<BackgroundMd5> md5;
  // Each file as it was once written, in order; none for a file whose metadata could not be
  // read, which the scan then reads.
  std::vector<std::optional<WrittenDigests::Stamp>> written_files;
  if (written != nullptr)
    md5.emplace();
  auto cursor = archive->entries();
  for (std::uint64_t i = 0; i < archive->size(); ++i) {
    auto entry = cursor.next();
    if (!entry)
      return std::unexpected(fmt::format("Zip entry error: {}", entry.error()));
    auto data = archive->open_entry(*entry);
    if (!data)
      return std::unexpected(fmt::format("Zip entry error: {}", data.error()));
    const auto name = zip::enclosed_name(entry->name);
    if (!name)
      continue;

    if (zip::is_directory_name(*name)) {
      if (auto dir = directories.open(*name); !dir)
        return std::unexpected(fmt::format("Failed to create dir: {}", dir.error()));
      continue;
    }
    const std::size_t slash = name->rfind('/');
    const std::string_view parent =
        slash == std::string::npos ? std::string_view() : std::string_view(*name).substr(0, slash);
    const std::string file_name = slash == std::string::npos ? *name : name->substr(slash + 1);
    // An empty name means the directory itself, which fails as a directory would.
    const char* file = file_name.empty() ? "." : file_name.c_str();
    auto dir = directories.open(parent);
    if (!dir)
      return std::unexpected(fmt::format("Failed to create parent dir: {}", dir.error()));
    const auto out =
        os::open_at(*dir, file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (!out)
      return std::unexpected(fmt::format("Failed to create file: {}", os::error_text(out.error())));
    if (auto copied = copy_entry(archive_fd->get(), *entry, *data, out->get(), input, output,
                                 md5 ? &*md5 : nullptr);
        !copied)
      return std::unexpected(fmt::format("Failed to extract file: {}", copied.error()));
    if (md5) {
      struct stat st {};
      if (::fstat(out->get(), &st) == 0)
        written_files.push_back(WrittenDigests::stamp_of(st));
      else
        written_files.emplace_back();
    }
  }
  if (md5) {
    auto digests = md5->finish();
    for (std::size_t i = 0; i < written_files.size() && i < digests.size(); ++i) {
      if (written_files[i])
        written->add(*written_files[i], std::move(digests[i]));
    }
  }
  return {};
}

std::expected<void, std::string> extract_archive(const std::filesystem::path& archive_path,
                                                 const std::filesystem::path& destination,
                                                 WrittenDigests* written) {
  // Joined by hand rather than through `runtime::blocking`: a job that failed has a text of
  // its own here.
  auto outcome = runtime::spawn_blocking([archive = archive_path, dest = destination, written] {
                   return extract_zip(archive, dest, written);
                 }).join();
  if (!outcome)
    return std::unexpected(fmt::format("Extraction task failed: {}", outcome.error()));
  return std::move(*outcome);
}

}  // namespace launcher_lib::downloader
