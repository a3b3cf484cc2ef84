// Helpers for the engine suites: file contents, polling for an outside condition, an event
// recorder and the sample content server as a real process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "request.h"
#include "support/file_tree.h"

namespace launcher_test {

// TempDir, write_file and read_file come from file_tree.h.

// Polls `condition` until it holds or `limit` passes; true when it held. Used only to wait for
// another process, never to judge speed.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// An application handle that records every event it is given, with its payload parsed.
class CapturingEmitter : public launcher_lib::Emitter {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    std::string text;  // the payload as it was handed over
  };
  void emit(std::string_view event, std::string_view payload_json) override;
  std::vector<Event> events() const;
  // The events of one name, in order.
  std::vector<nlohmann::json> payloads(std::string_view name) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Runs the sample content server tool (tools/content_server.py) with `args`; true when it
// exited with status 0.
bool run_content_tool(const std::vector<std::string>& args);

// The sample content server serving `root` as a real process on 127.0.0.1; stopped (SIGTERM)
// when destroyed.
class ContentServer {
 public:
  explicit ContentServer(const std::filesystem::path& root,
                         const std::vector<std::string>& extra_args = {});
  ContentServer(const ContentServer&) = delete;
  ContentServer& operator=(const ContentServer&) = delete;
  ~ContentServer();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/client/linux/latest"
  std::string base_url() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Starts `program` with no arguments as a child process; its pid.
pid_t start_process(const std::filesystem::path& program);
// Starts `argv` (the program's path first) as a child process; its pid.
pid_t start_process(const std::vector<std::string>& argv);
// Waits for the child `pid` to end; its exit status, or -1 when a signal ended it.
int wait_process(pid_t pid);
// Sends SIGKILL to `pid` and reaps it.
void stop_process(pid_t pid);

}  // namespace launcher_test
