#include "downloader/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "downloader/os_error.h"
#include "downloader/walk.h"
#include "runtime/runtime.h"

namespace launcher_lib::downloader {
namespace {

// Large enough that MD5, not the read calls, sets the pace; small enough that a full set of
// permits holds only a few MB.
constexpr std::size_t kChunkSize = 256 * 1024;

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string to_hex(const unsigned char* bytes, unsigned length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(std::size_t{length} * 2, '\0');
  for (unsigned i = 0; i < length; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// Reads and digests in one pass on the current thread.
std::expected<std::string, std::string> md5_of_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in the file's place never keeps the scan waiting.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0)
    return std::unexpected(os_error_text(errno));
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    return std::unexpected(std::string("MD5 digest unavailable"));

  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunkSize);
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.get(), kChunkSize);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0)
      break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return to_hex(digest, length);
}

// A permit together with the semaphore it belongs to; the permit goes first when destroyed.
struct HeldPermit {
  std::shared_ptr<runtime::Semaphore> semaphore;
  runtime::Semaphore::Permit permit;
};

using ScannedFile = std::optional<std::pair<std::string, ManifestEntry>>;

// The per-file work: hash, then measure (links followed). Nothing when the file cannot be read.
ScannedFile scan_one(const WalkEntry& entry) {
  auto hash = md5_of_file(entry.path);
  if (!hash)
    return std::nullopt;
  struct stat st {};
  const std::uint64_t size =
      ::stat(entry.path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return std::pair{relative_path_text(entry), ManifestEntry{size, std::move(*hash)}};
}

}  // namespace

std::expected<std::string, std::string> hash_file(const std::filesystem::path& path) {
  return runtime::join_flat(runtime::spawn_blocking([path] { return md5_of_file(path); }));
}

LocalFileMap read_local_files(const std::filesystem::path& dir) {
  LocalFileMap map;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return map;

  // The whole listing comes first, so hashing never races the walk for the same directory.
  std::vector<WalkEntry> files;
  DirectoryWalk walk(dir);
  while (auto entry = walk.next()) {
    if (entry->type == EntryType::RegularFile)
      files.push_back(std::move(*entry));
  }

  // A permit is taken before a job is queued, in listing order, and given back when the job
  // ends: at most kScanPermits files are in progress and no more jobs than that wait in the
  // pool. The results are collected in listing order, so a later duplicate path wins.
  // Shared with the jobs: a job that is dropped unrun gives its permit back after the join.
  auto permits = std::make_shared<runtime::Semaphore>(kScanPermits);
  std::vector<runtime::JoinHandle<ScannedFile>> handles;
  handles.reserve(files.size());
  for (auto& file : files) {
    handles.push_back(runtime::spawn_blocking([held = HeldPermit{permits, permits->acquire()},
                                               file = std::move(file)]() mutable -> ScannedFile {
      auto release = std::move(held.permit);
      return scan_one(file);
    }));
  }
  for (auto& handle : handles) {
    auto result = handle.join();
    if (result && *result)
      map.insert_or_assign(std::move((*result)->first), std::move((*result)->second));
  }
  return map;
}

}  // namespace launcher_lib::downloader
