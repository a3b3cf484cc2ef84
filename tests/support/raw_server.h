// A TCP server on 127.0.0.1 below HTTP, for servers no HTTP library plays: it accepts every
// connection, reads what the client sends, answers each request head it receives with one
// fixed text (none at all by default) and then stays silent, holding the connection open until
// it goes. Its own thread does all of this; the calls below may be made from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/file.h"

namespace launcher_test {

class RawServer {
 public:
  // `reply` is written once for each request head ("\r\n\r\n") that arrives.
  explicit RawServer(std::string reply = {});
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  // Closes every connection it holds.
  ~RawServer();

  int port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;
  // The request heads received so far, in order.
  std::vector<std::string> heads() const;
  // The number of request heads received, once there are at least `count` of them or after
  // 10 s: a client that gave up on its request may go before this thread has read it.
  std::size_t wait_for_heads(std::size_t count) const;

 private:
  void serve();

  std::string reply_;
  launcher_lib::os::Fd listener_;
  launcher_lib::os::Fd stop_;  // an eventfd that ends `serve`
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace launcher_test
