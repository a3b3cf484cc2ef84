// Feeds arbitrary bytes to extract_zip as an archive file and unpacks it into a fresh
// temporary directory, which is removed afterwards. Any crash, sanitizer report, hang or
// runaway allocation is a finding; error results are expected.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "downloader/extract.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string pattern = (fs::temp_directory_path() / "fuzz_zip_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return 0;
  const fs::path root = pattern;
  const fs::path archive = root / "input.zip";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)launcher_lib::downloader::extract_zip(archive, root / "out");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
