/*
 * Process and event helpers for engine tests. They poll for a condition, record emitted events
 * under a mutex, and start child processes with posix_spawn from the inherited environment.
 * ContentServer starts the Python content tool on port 0 and reads the actual port from the first
 * line the tool writes to stdout. The child keeps running until the destructor sends SIGTERM and
 * reaps it. The other process helpers wait for a child or kill it, and retry on EINTR.
 */
#include "support/engine_env.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace launcher_test {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is checked at least once, and once more after the deadline can have passed, with
  // a 10 ms sleep between checks.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void CapturingEmitter::emit(std::string_view event, std::string_view payload_json) {
  // The payload is parsed before the lock is taken, so an invalid JSON text throws and nothing is
  // recorded.
  Event e{std::string(event), nlohmann::json::parse(payload_json), std::string(payload_json)};
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(e));
}

std::vector<CapturingEmitter::Event> CapturingEmitter::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<nlohmann::json> CapturingEmitter::payloads(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& e : events_) {
    if (e.name == name)
      out.push_back(e.payload);
  }
  return out;
}

void CapturingEmitter::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string tool_path() {
  return std::string(LAUNCHER_SOURCE_DIR) + "/tools/content_server.py";
}

pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
  std::vector<char*> raw;
  for (const auto& a : argv)
    raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = -1;
  // raw[0] is used as a path, not looked up in PATH. The argv array must end with the null entry
  // pushed above.
  if (::posix_spawn(&pid, raw[0], actions, nullptr, raw.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

}  // namespace

bool run_content_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kPython, tool_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = spawn(argv, nullptr);
  int status = 0;
  // Retries only when a signal interrupts the wait. Any other error leaves status at 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ContentServer::ContentServer(const std::filesystem::path& root,
                             const std::vector<std::string>& extra_args) {
  int fds[2];
  // With O_CLOEXEC the child does not inherit the read end. The dup2 action still gives the child
  // the write end as its stdout.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> argv{kPython, tool_path(), "serve", root.string(), "--port", "0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  pid_ = spawn(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string line;
  char c;
  // Reads one byte at a time so that nothing past the first newline is consumed.
  while (::read(fds[0], &c, 1) == 1 && c != '\n')
    line += c;
  ::close(fds[0]);
  auto colon = line.rfind(':');
  if (!line.starts_with("listening on http://127.0.0.1:") || colon == std::string::npos)
    throw std::runtime_error("content server did not start: " + line);
  port_ = std::stoi(line.substr(colon + 1));
}

ContentServer::~ContentServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ContentServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/client/linux/latest";
}

pid_t start_process(const std::filesystem::path& program) {
  return spawn({program.string()}, nullptr);
}

pid_t start_process(const std::vector<std::string>& argv) {
  return spawn(argv, nullptr);
}

int wait_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  // Returns -1 both when a signal ended the child and when waitpid fails for a reason other than
  // EINTR.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop_process(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace launcher_test
