// bench_scan DIR: runs the launcher's local scan on DIR and prints "files bytes seconds".
// bench_scan --md5-rate FILE [ROUNDS]: hashes FILE ROUNDS times (default 3) on one thread and
// prints the best rate in MB/s (10^6 bytes per second). Used by bench/scan.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "downloader/scan.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using launcher_lib::downloader::hash_file;
  using launcher_lib::downloader::read_local_files;
  if (argc >= 3 && std::string_view(argv[1]) == "--md5-rate") {
    const int rounds = argc >= 4 ? std::atoi(argv[3]) : 3;
    const double bytes = static_cast<double>(std::filesystem::file_size(argv[2]));
    double best = 0;
    for (int i = 0; i < rounds; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const auto hash = hash_file(argv[2]);
      const double rate = bytes / seconds_since(start) / 1e6;
      if (!hash) {
        std::fprintf(stderr, "%s\n", hash.error().c_str());
        return 1;
      }
      best = rate > best ? rate : best;
    }
    std::printf("%.1f\n", best);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR | --md5-rate FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto map = read_local_files(argv[1]);
  const double elapsed = seconds_since(start);
  unsigned long long bytes = 0;
  for (const auto& [path, entry] : map)
    bytes += entry.size;
  std::printf("%zu %llu %.3f\n", map.size(), bytes, elapsed);
  return 0;
}
