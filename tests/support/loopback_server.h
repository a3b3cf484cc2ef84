// An in-process HTTP server on 127.0.0.1 for tests, on a port of its own, that records every
// request before answering it. Register handlers on `http()` first, then `start()`; the
// pre-routing handler is the recorder's, leave it in place.
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace launcher_test {

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line: a path, or a whole address when via a proxy
  httplib::Headers headers;
  int remote_port = -1;

  bool has_header(std::string_view name) const { return headers.count(std::string(name)) > 0; }
  std::string header(std::string_view name) const;
};

// The TLS certificate fixture for 127.0.0.1 (tests/fixtures/tls): `server.pem` is signed by
// `ca.pem`, which test builds may add to the client's built-in roots.
struct TlsFiles {
  std::string certificate;
  std::string private_key;
};
TlsFiles test_tls_files();

class LoopbackServer {
 public:
  LoopbackServer();
  // An https server with the given certificate.
  explicit LoopbackServer(const TlsFiles& tls);
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer();

  httplib::Server& http() { return *server_; }
  // Starts answering; returns once the server accepts connections.
  void start();
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:{port}{path}" (https for a TLS server)
  std::string url(std::string_view path) const;
  std::vector<RecordedRequest> requests() const;

 private:
  void bind();
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

// A port on 127.0.0.1 on which nothing listens (bound, then released).
int unused_port();

}  // namespace launcher_test
