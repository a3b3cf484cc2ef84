/*
 * Runs three steps in a fixed order. Extraction fills `written` with the digests of the files it
 * wrote. The archive is then removed on the blocking pool. Finally the rescan uses `written`, so
 * unpacked files are only measured, not read back, before the manifest check.
 */
#include "downloader/unpack_and_verify.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "downloader/extract.h"
#include "downloader/scan.h"
#include "downloader/verify.h"
#include "runtime/runtime.h"

namespace launcher_lib::downloader {

std::expected<void, std::string> unpack_and_verify(const std::filesystem::path& archive_path,
                                                   const std::filesystem::path& install_dir,
                                                   const Manifest& manifest) {
  // This must live through both the extraction and the scan, because the scan looks files up in
  // it.
  WrittenDigests written;
  if (auto extracted = extract_archive(archive_path, install_dir, &written); !extracted)
    return std::unexpected(fmt::format("Extraction failed: {}", extracted.error()));

  (void)runtime::blocking([archive_path] {
    std::error_code ec;
    std::filesystem::remove(archive_path, ec);
  });

  auto problems = verification_problems(manifest, read_local_files(install_dir, {}, &written));
  if (auto failed = verification_failure(problems))
    return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace launcher_lib::downloader
