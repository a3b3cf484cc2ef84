// bench_clean DIR: runs the launcher's orphan clean-up on DIR with an empty manifest, so that
// every regular file below DIR is deleted, and prints "files seconds". Used by bench/run.py.
#include <chrono>
#include <cstdio>

#include "downloader/orphans.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deleted = launcher_lib::downloader::clean_orphaned_files(argv[1], {});
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%zu %.3f\n", deleted.size(), elapsed.count());
  return 0;
}
