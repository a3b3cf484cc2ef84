// bench_extract ARCHIVE DESTINATION: unpacks ARCHIVE with the launcher's extractor and prints
// the error text on failure. Used by bench/run.py.
#include <cstdio>

#include "downloader/extract.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE DESTINATION\n", argv[0]);
    return 2;
  }
  const auto result = launcher_lib::downloader::extract_zip(argv[1], argv[2]);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
