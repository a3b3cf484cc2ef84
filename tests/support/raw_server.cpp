/*
 * Runs a bare TCP listener on a loopback port chosen by the kernel, served by one background
 * thread that polls a stop eventfd, the listener and every open connection. The constructor binds
 * and listens, then starts the thread; the destructor signals the eventfd and joins it. The thread
 * cuts each connection's bytes into request heads at each blank line, stores every head under the
 * mutex, wakes `wait_for_heads` and sends the fixed reply once per head. Callers share only
 * `heads_` and the condition variable with the thread.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "os/file.h"

namespace launcher_test {

RawServer::RawServer(std::string reply) : reply_(std::move(reply)) {
  listener_ = launcher_lib::os::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  stop_ = launcher_lib::os::Fd(::eventfd(0, EFD_CLOEXEC));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 in the zeroed address, so `bind` takes any free port and `getsockname` below
  // reads back the one chosen.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // If any step fails the constructor throws before the thread is started, so there is no thread
  // to join.
  if (!listener_ || !stop_ ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  // The thread starts last, so `serve` sees `listener_`, `stop_` and `port_` already set.
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  // Adding 1 to the eventfd counter makes it readable, and `serve` sees that in slot 0 of its
  // poll.
  const std::uint64_t one = 1;
  // An eventfd write of 8 bytes cannot come up short; fortified builds want the result taken.
  [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

std::string RawServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> RawServer::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

std::size_t RawServer::wait_for_heads(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // After 10 s the wait ends even with fewer heads than asked, so the caller must compare the
  // returned count.
  arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return heads_.size() >= count; });
  return heads_.size();
}

void RawServer::serve() {
  struct Connection {
    launcher_lib::os::Fd fd;
    std::string received;
  };
  std::vector<Connection> connections;
  for (;;) {
    // The watch list is rebuilt on every pass: slot 0 is the stop eventfd, slot 1 the listener,
    // and slot i from 2 on is `connections[i - 2]`.
    std::vector<pollfd> watched{{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    for (const auto& c : connections)
      watched.push_back({c.fd.get(), POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0)
      continue;
    // Stopping is checked before any accept or read, so bytes still waiting when the stop signal
    // arrives are never recorded.
    if (watched[0].revents)
      return;  // the connections close as they go
    if (watched[1].revents & POLLIN) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0)
        connections.push_back({launcher_lib::os::Fd(fd), {}});
    }
    for (std::size_t i = 2; i < watched.size(); ++i) {
      // Any event on a connection, hang-up and error included, leads to a read; a read of 0 or -1
      // closes it.
      if (!watched[i].revents)
        continue;
      auto& c = connections[i - 2];
      char buffer[4096];
      ssize_t n = ::read(c.fd.get(), buffer, sizeof buffer);
      if (n <= 0) {
        // The Fd is emptied, not erased, so the indexes still match `watched` for the rest of this
        // pass; the `erase_if` below drops it.
        c.fd = launcher_lib::os::Fd();  // the client went
        continue;
      }
      c.received.append(buffer, static_cast<std::size_t>(n));
      // A head may be split across reads, and one read may hold several heads. For example,
      // "A\r\n\r\nB\r\n\r\nC" yields the heads "A\r\n\r\n" and "B\r\n\r\n" and keeps "C" until
      // more arrives.
      for (auto end = c.received.find("\r\n\r\n"); end != std::string::npos;
           end = c.received.find("\r\n\r\n")) {
        {
          std::lock_guard lock(mutex_);
          heads_.push_back(c.received.substr(0, end + 4));
        }
        arrived_.notify_all();
        c.received.erase(0, end + 4);
        // An empty reply sends nothing, so the client keeps waiting. Send errors are ignored, and
        // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE.
        if (!reply_.empty())
          (void)::send(c.fd.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
    }
    std::erase_if(connections, [](const Connection& c) { return !c.fd; });
  }
}

}  // namespace launcher_test
