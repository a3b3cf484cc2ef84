// Drives the engine for bench/run.py: a whole `start_download` into XDG_DATA_HOME, or one
// archive download alone. Prints the wall time in seconds on standard output.
//
//   engine_bench install CONFIG_FILE
//   engine_bench download BASE_URL NAME SIZE MD5 TEMP_DIR
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "commands/config.h"
#include "commands/download.h"
#include "downloader/download.h"
#include "http/client.h"
#include "request.h"

namespace {

// Counts each event the engine emits and ignores its name and payload. The total goes to standard
// error after a successful run.
class CountingEmitter : public launcher_lib::Emitter {
 public:
  void emit(std::string_view, std::string_view) override { ++count; }
  std::atomic<long> count{0};
};

// Returns 2 so that `main` can end with `return usage();` for a wrong mode or argument count.
int usage() {
  fmt::print(stderr,
             "usage: engine_bench install CONFIG_FILE\n"
             "       engine_bench download BASE_URL NAME SIZE MD5 TEMP_DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return usage();
  const std::string mode = argv[1];
  auto emitter = std::make_shared<CountingEmitter>();
  // The clock starts before the config file is read in install mode and before the client is
  // created in download mode, so both are part of the measured time.
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  if (mode == "install" && argc == 3) {
    // A file that cannot be opened gives empty text here, which is passed on to `init_config_from`
    // unchanged.
    std::ifstream in(argv[2]);
    std::stringstream text;
    text << in.rdbuf();
    // The config is set before `start_download` runs. A refused config ends the run with status 1
    // before any download starts.
    if (auto ok = launcher_lib::commands::config::init_config_from(text.str()); !ok) {
      fmt::print(stderr, "config: {}\n", ok.error());
      return 1;
    }
    if (auto ok = launcher_lib::commands::download::start_download(emitter); !ok)
      error = ok.error();
  } else if (mode == "download" && argc == 7) {
    auto client = launcher_lib::http::Client::create();
    if (!client) {
      fmt::print(stderr, "client: {}\n", client.error());
      return 1;
    }
    // The entry takes NAME, SIZE and MD5 in that order. The archive is fetched from BASE_URL into
    // TEMP_DIR.
    launcher_lib::downloader::ArchiveEntry entry{argv[3], std::stoull(argv[4]), argv[5]};
    if (auto ok =
            launcher_lib::downloader::download_archive(*client, argv[2], entry, argv[6], emitter);
        !ok)
      error = ok.error();
  } else {
    return usage();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!error.empty()) {
    fmt::print(stderr, "failed: {}\n", error);
    return 1;
  }
  // Only the seconds go to standard output, so it holds a single number. The event count goes to
  // standard error.
  fmt::print("{:.3f}\n", elapsed.count());
  fmt::print(stderr, "{} events\n", emitter->count.load());
  return 0;
}
