// bench_scan DIR: runs the launcher's local scan on DIR and prints "files bytes seconds".
// bench_scan --hash FILE: prints the MD5 of FILE as the engine computes it (one `hash_file`).
// Used by bench/run.py.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "downloader/scan.h"

int main(int argc, char** argv) {
  using launcher_lib::downloader::hash_file;
  using launcher_lib::downloader::read_local_files;
  if (argc == 3 && std::string_view(argv[1]) == "--hash") {
    const auto hash = hash_file(argv[2]);
    if (!hash) {
      std::fprintf(stderr, "%s\n", hash.error().c_str());
      return 1;
    }
    std::printf("%s\n", hash->c_str());
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR | --hash FILE\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto map = read_local_files(argv[1]);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  unsigned long long bytes = 0;
  for (const auto& [path, entry] : map)
    bytes += entry.size;
  std::printf("%zu %llu %.3f\n", map.size(), bytes, elapsed.count());
  return 0;
}
