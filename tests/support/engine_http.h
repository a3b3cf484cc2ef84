// An in-process HTTP server on 127.0.0.1 whose answers a test scripts, for the faults the
// sample content server does not make on its own. Records every request it gets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace launcher_test {

class ScriptedServer {
 public:
  struct Seen {
    std::string path;  // with the query
    httplib::Headers headers;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer();

  // Answers every GET with `handler` from now on.
  void on_get(Handler handler);
  std::vector<Seen> seen() const;
  int port() const { return port_; }
  std::string url(const std::string& path = "") const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<Seen> seen_;
};

// Serves `body` with its Content-Length.
void answer(httplib::Response& res, const std::string& body, int status = 200);
// Serves `body` without a Content-Length (chunked), in chunks of `chunk` bytes.
void answer_chunked(httplib::Response& res, std::string body, std::size_t chunk);
// Declares `declared` bytes, sends the first `sent` bytes of `body`, then closes.
void answer_cut(httplib::Response& res, std::string body, std::size_t declared, std::size_t sent);

// Sends the first `sent` bytes of `body` (declaring the whole length), then keeps the
// connection open without a byte more until `release` is set, and closes it then.
void answer_stalled(httplib::Response& res, std::string body, std::size_t sent,
                    std::shared_ptr<std::atomic<bool>> release);
// A body without end (no length, chunks of zeros) until the reader closes the connection; it
// stops by itself after `safety_stop` bytes.
void answer_endless(httplib::Response& res, std::uint64_t safety_stop = std::uint64_t{4} << 30);

}  // namespace launcher_test
