#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace launcher_test {

std::string RecordedRequest::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

TlsFiles test_tls_files() {
  std::string dir = LAUNCHER_SOURCE_DIR "/tests/fixtures/tls/";
  return {dir + "server.pem", dir + "server.key"};
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  bind();
}

LoopbackServer::LoopbackServer(const TlsFiles& tls)
    : server_(
          std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.private_key.c_str())),
      scheme_("https") {
  if (!server_->is_valid())
    throw std::runtime_error("cannot load the TLS certificate " + tls.certificate);
  bind();
}

void LoopbackServer::bind() {
  // Many requests per connection; an idle connection is let go after a second, so stopping a
  // server that a process-wide client still holds a connection to takes no longer than that.
  server_->set_keep_alive_max_count(1000);
  server_->set_keep_alive_timeout(1);
  // Recorded before the request is answered, so a client that has its answer finds the
  // request in the list.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.target, req.headers, req.remote_port});
    return httplib::Server::HandlerResponse::Unhandled;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0)
    throw std::runtime_error("cannot bind a port on 127.0.0.1");
}

LoopbackServer::~LoopbackServer() {
  stop();
}

void LoopbackServer::start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::url(std::string_view path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot bind a port on 127.0.0.1");
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace launcher_test
