// bench_extract [--digest] ARCHIVE DESTINATION: unpacks ARCHIVE with the launcher's extractor
// and prints the error text on failure; with --digest it also digests every file written, as
// an install does. Used by bench/run.py.
#include <cstdio>
#include <string_view>

#include "downloader/extract.h"
#include "downloader/written_digests.h"

int main(int argc, char** argv) {
  const bool digest = argc == 4 && std::string_view(argv[1]) == "--digest";
  if (argc != 3 && !digest) {
    std::fprintf(stderr, "usage: %s [--digest] ARCHIVE DESTINATION\n", argv[0]);
    return 2;
  }
  launcher_lib::downloader::WrittenDigests written;
  const auto result = launcher_lib::downloader::extract_zip(argv[argc - 2], argv[argc - 1],
                                                            digest ? &written : nullptr);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
