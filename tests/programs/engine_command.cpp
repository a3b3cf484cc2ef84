// One engine command in a process of its own, for the suites that run two launchers' engines on
// one data directory: `engine_command CONFIG COMMAND OUT` sets `CONFIG` from the document text
// CONFIG, runs COMMAND (start_download or repair_client) on the data directory of the
// environment and writes to the file OUT each event as one line "NAME PAYLOAD", then "ok" or
// "error: TEXT". Exit status 0 when the command succeeded, 1 when it failed, 2 on wrong use.
#include <cstdio>
#include <expected>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/config.h"
#include "commands/download.h"

namespace {

class LineEmitter : public launcher_lib::Emitter {
 public:
  explicit LineEmitter(const char* path) : out_(path) {}
  void emit(std::string_view event, std::string_view payload_json) override {
    line(fmt::format("{} {}", event, payload_json));
  }
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    out_ << text << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

}  // namespace

int main(int argc, char** argv) {
  namespace download = launcher_lib::commands::download;
  if (argc != 4) {
    fmt::print(stderr, "usage: engine_command CONFIG start_download|repair_client OUT\n");
    return 2;
  }
  if (auto set = launcher_lib::commands::config::init_config_from(argv[1]); !set) {
    fmt::print(stderr, "{}\n", set.error());
    return 2;
  }
  const std::string_view command = argv[2];
  auto events = std::make_shared<LineEmitter>(argv[3]);
  std::expected<void, std::string> result;
  if (command == "start_download")
    result = download::start_download(events);
  else if (command == "repair_client")
    result = download::repair_client(events);
  else
    return 2;
  events->line(result ? "ok" : "error: " + result.error());
  return result ? 0 : 1;
}
