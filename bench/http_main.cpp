// Driver of bench/run.py: reads one body through the launcher's HTTP client and throws it
// away. Prints the wall time in seconds, then the byte and chunk counts, on standard output.
//
//   bench_http URL
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "http/client.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: bench_http URL\n");
    return 2;
  }
  auto client = launcher_lib::http::Client::create();
  if (!client) {
    fmt::print(stderr, "{}\n", client.error());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto response = client->get(argv[1]);
  if (!response) {
    fmt::print(stderr, "{}\n", response.error());
    return 1;
  }
  if (response->status() != 200) {
    fmt::print(stderr, "status {}\n", response->status());
    return 1;
  }
  std::size_t bytes = 0;
  std::size_t chunks = 0;
  while (true) {
    auto chunk = response->next_chunk();
    if (!chunk) {
      fmt::print(stderr, "{}\n", chunk.error());
      return 1;
    }
    if (!*chunk)
      break;
    bytes += (*chunk)->size();
    ++chunks;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  fmt::print("{:.3f} {} {}\n", elapsed.count(), bytes, chunks);
  return 0;
}
