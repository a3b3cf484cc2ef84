#include "downloader/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "downloader/zip/archive.h"
#include "downloader/zip/inflaters.h"
#include "downloader/zip/names.h"
#include "os/error.h"
#include "os/file.h"
#include "os/make_dirs.h"
#include "runtime/runtime.h"

namespace launcher_lib::downloader {
namespace {

// Writes the blocks of `job` to `out_fd` as the inflaters produce them, checking the entry's
// CRC-32 at its end. Its MD5 when digesting; error: the I/O text, or "Invalid checksum".
std::expected<std::string, std::string> write_entry(zip::Inflaters& inflaters, zip::InflateJob& job,
                                                    int out_fd) {
  uLong crc = crc32(0, nullptr, 0);
  const zip::InflateJob::Block* block = nullptr;
  for (;;) {
    auto next = inflaters.next(job, block != nullptr);
    if (!next)
      return std::unexpected(next.error());
    block = *next;
    if (block == nullptr)
      break;
    const auto length = static_cast<uInt>(block->length);
    crc = block->crc ? crc32_combine(crc, *block->crc, length)
                     : crc32(crc, block->data.get(), length);
    if (auto w = os::write_all(out_fd, block->data.get(), block->length); !w)
      return std::unexpected(os::error_text(w.error()));
  }
  if (crc != job.crc32)
    return std::unexpected(std::string("Invalid checksum"));
  return inflaters.finish(job);
}

// The archive's records, read a few ahead of the unpacking, so that the inflaters have entries
// to work on while a file is written; a record's error is given once those before it are
// unpacked.
class RecordsAhead {
 public:
  struct Record {
    std::string error;                // reading the record failed: this ends the extraction
    std::optional<std::string> name;  // none: an unsafe name, skipped
    zip::InflateJob* job = nullptr;   // a file's data, being decompressed
  };

  RecordsAhead(const zip::Archive& archive, zip::Inflaters& inflaters)
      : archive_(archive), inflaters_(inflaters), cursor_(archive.entries()) {}

  // The next record, once more are read and queued when few are left; none after the last.
  std::optional<Record> next() {
    if (records_.empty() && read_ >= archive_.size())
      return std::nullopt;
    if (records_.size() <= zip::Inflaters::kJobsAhead / 2) {
      read_ahead();
      inflaters_.wake();
    }
    Record record = std::move(records_.front());
    records_.pop_front();
    return record;
  }

 private:
  void read_ahead() {
    while (records_.size() < zip::Inflaters::kJobsAhead && read_ < archive_.size()) {
      ++read_;
      Record& record = records_.emplace_back();
      auto entry = cursor_.next();
      if (!entry) {
        record.error = fmt::format("Zip entry error: {}", entry.error());
        read_ = archive_.size();
        return;
      }
      auto data = archive_.open_entry(*entry);
      if (!data) {
        record.error = fmt::format("Zip entry error: {}", data.error());
        read_ = archive_.size();
        return;
      }
      record.name = zip::enclosed_name(entry->name);
      if (record.name && !zip::is_directory_name(*record.name))
        record.job = &inflaters_.queue(*entry, *data);
    }
  }

  const zip::Archive& archive_;
  zip::Inflaters& inflaters_;
  zip::CentralDirectoryCursor cursor_;
  std::uint64_t read_ = 0;
  std::deque<Record> records_;
};

// The directory at `path` below the destination (an entry's name, or the part of it before
// its last "/"), made with its missing ancestors.
std::expected<int, os::Errno> open_directory(os::DirectoryMaker& directories,
                                             std::string_view path) {
  std::vector<std::string_view> steps;
  zip::for_each_component(path, [&](std::string_view step) { steps.push_back(step); });
  return directories.open(steps);
}

// A file as it was once written, with its digest.
using WrittenFile = std::pair<WrittenDigests::Stamp, std::string>;

// Creates the file entry `name` and writes its data, which `job` inflates. With `written`, the
// file's stamp and MD5 are added to it, unless its metadata could not be read.
std::expected<void, std::string> unpack_file(os::DirectoryMaker& directories,
                                             zip::Inflaters& inflaters, zip::InflateJob& job,
                                             const std::string& name,
                                             std::vector<WrittenFile>* written) {
  const std::size_t slash = name.rfind('/');
  const std::string_view parent =
      slash == std::string::npos ? std::string_view() : std::string_view(name).substr(0, slash);
  const std::string file_name = slash == std::string::npos ? name : name.substr(slash + 1);
  // An empty name means the directory itself, which fails as a directory would.
  const char* file = file_name.empty() ? "." : file_name.c_str();
  auto dir = open_directory(directories, parent);
  if (!dir)
    return std::unexpected(
        fmt::format("Failed to create parent dir: {}", os::error_text(dir.error())));
  const auto out =
      os::open_at(*dir, file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!out)
    return std::unexpected(fmt::format("Failed to create file: {}", os::error_text(out.error())));
  auto md5 = write_entry(inflaters, job, out->get());
  if (!md5)
    return std::unexpected(fmt::format("Failed to extract file: {}", md5.error()));
  struct stat st {};
  if (written != nullptr && ::fstat(out->get(), &st) == 0)
    written->emplace_back(WrittenDigests::stamp_of(st), std::move(*md5));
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

  os::DirectoryMaker directories(destination);
  // Each file as it was once written, with its digest, in order; a file whose metadata could
  // not be read is left out, and the scan reads it.
  std::vector<WrittenFile> written_files;
  zip::Inflaters inflaters(archive_fd->get(), written != nullptr);
  RecordsAhead records(*archive, inflaters);
  while (auto record = records.next()) {
    if (!record->error.empty())
      return std::unexpected(record->error);
    if (!record->name)
      continue;
    if (record->job == nullptr) {
      if (auto dir = open_directory(directories, *record->name); !dir)
        return std::unexpected(
            fmt::format("Failed to create dir: {}", os::error_text(dir.error())));
      continue;
    }
    if (auto unpacked = unpack_file(directories, inflaters, *record->job, *record->name,
                                    written != nullptr ? &written_files : nullptr);
        !unpacked)
      return unpacked;
  }
  if (written != nullptr) {
    for (auto& [stamp, md5] : written_files)
      written->add(stamp, std::move(md5));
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
