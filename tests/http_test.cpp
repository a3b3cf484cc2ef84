// The shared HTTP client against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/download.h"
#include "http/client.h"
#include "http/proxy.h"
#include "http/status.h"
#include "support/loopback_server.h"
#include "support/raw_server.h"

namespace {

using launcher_lib::http::Client;
using launcher_lib::http::RequestOptions;
using launcher_test::LoopbackServer;
using launcher_test::RawServer;

Client make_client() {
  auto client = Client::create();
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

std::string body_of(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    body[i] = static_cast<char>('a' + i * 7 % 26);
  return body;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& http = server_.http();
    http.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=abc; Path=/");
      res.set_content("hello", "text/plain");
    });
    http.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      if (res.status != 304)  // a 304 has no body
        res.set_content("status body", "text/plain");
    });
    // /hop/N redirects to /hop/N-1 (relative Location); /hop/0 answers.
    http.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
        return;
      }
      res.status = 302;
      res.set_header("Location", "/hop/" + std::to_string(left - 1));
    });
    http.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/loop");
    });
    http.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "ftp://127.0.0.1/file");
    });
    http.Get("/fixed", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(big_body_, "application/octet-stream");
    });
    http.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
            std::size_t n = std::min<std::size_t>(10'000, big_body_.size() - offset);
            sink.write(big_body_.data() + offset, n);
            if (offset + n == big_body_.size())
              sink.done();
            return true;
          });
    });
    // Declares 100,000 bytes, sends 10, then drops the connection.
    http.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100'000, "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0)
                                   return false;
                                 sink.write("0123456789", 10);
                                 return true;
                               });
    });
    // Sends the head and ten bytes, then keeps the connection open in silence.
    http.Get("/silent-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0)
                                           return sink.write("0123456789", 10);
                                         std::unique_lock lock(stall_mutex_);
                                         stall_released_.wait(lock, [this] { return stall_open_; });
                                         return false;
                                       });
    });
    // Eight pieces of ten bytes, 100 ms apart.
    http.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset > 0)
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sink.write("abcdefghij", 10);
            if (offset + 10 == 80)
              sink.done();
            return true;
          });
    });
    // A body that never ends (until the reader goes, or 1 GiB as a safety stop).
    http.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            static const std::string piece(64 * 1024, 'x');
            return offset < (std::size_t{1} << 30) && sink.write(piece.data(), piece.size());
          });
    });
    http.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(stall_mutex_);
      stall_released_.wait(lock, [this] { return stall_open_; });
      res.set_content("late", "text/plain");
    });
    server_.start();
  }

  void TearDown() override {
    client_holder_.reset();  // closes pooled connections, so the server need not wait for them
    {
      std::lock_guard lock(stall_mutex_);
      stall_open_ = true;
    }
    stall_released_.notify_all();
    server_.stop();
  }

  LoopbackServer server_;
  std::optional<Client> client_holder_ = make_client();
  Client& client_ = *client_holder_;
  const std::string big_body_ = body_of(3'000'017);
  std::mutex stall_mutex_;
  std::condition_variable stall_released_;
  bool stall_open_ = false;
};

TEST_F(HttpClientTest, SendsAcceptAndTheCallersHeadersOnly) {
  RequestOptions options;
  options.headers.push_back({"Cache-Control", "no-store"});
  for (int i = 0; i < 2; ++i) {  // the second request would carry a stored cookie
    auto response = client_.get(server_.url("/plain"), options);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->read_all().value(), "hello");
  }
  auto without_extra = client_.get(server_.url("/plain"));
  ASSERT_TRUE(without_extra.has_value());
  ASSERT_TRUE(without_extra->read_all().has_value());

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_FALSE(request.has_header("User-Agent"));
    EXPECT_FALSE(request.has_header("Accept-Encoding"));
    EXPECT_FALSE(request.has_header("Cookie"));
  }
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-store");
  EXPECT_EQ(requests[1].header("Cache-Control"), "no-store");
  EXPECT_FALSE(requests[2].has_header("Cache-Control"));
}

TEST_F(HttpClientTest, AnyStatusIsAResponseWithItsRegisteredPhrase) {
  struct Case {
    int code;
    const char* line;
  };
  for (const Case& c :
       {Case{200, "200 OK"}, Case{206, "206 Partial Content"}, Case{304, "304 Not Modified"},
        Case{404, "404 Not Found"}, Case{500, "500 Internal Server Error"},
        Case{599, "599 <unknown status code>"}}) {
    auto response = client_.get(server_.url("/status/" + std::to_string(c.code)));
    ASSERT_TRUE(response.has_value()) << c.code << ": " << response.error();
    EXPECT_EQ(response->status(), c.code);
    EXPECT_EQ(launcher_lib::http::status_line(response->status()), c.line);
  }
  EXPECT_EQ(launcher_lib::http::status_line(418), "418 <unknown status code>");
  EXPECT_EQ(launcher_lib::http::status_line(308), "308 Permanent Redirect");
}

TEST_F(HttpClientTest, BodyArrivesAsBoundedChunksWithOrWithoutDeclaredLength) {
  struct Case {
    const char* path;
    std::optional<std::uint64_t> declared;
  };
  for (const Case& c : {Case{"/fixed", big_body_.size()}, Case{"/chunked", std::nullopt}}) {
    auto response = client_.get(server_.url(c.path));
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->content_length(), c.declared) << c.path;
    std::string received;
    std::size_t chunks = 0;
    while (true) {
      auto chunk = response->next_chunk();
      ASSERT_TRUE(chunk.has_value()) << chunk.error();
      if (!*chunk)
        break;
      ASSERT_FALSE((*chunk)->empty());
      // Memory stays bounded: the transfer pauses once 256 KiB are buffered (plus at most one
      // 64 KiB read).
      EXPECT_LE((*chunk)->size(), 320u * 1024);
      received += **chunk;
      ++chunks;
    }
    EXPECT_TRUE(received == big_body_) << c.path << ": " << received.size() << " bytes";
    EXPECT_GT(chunks, 1u);
    auto after_end = response->next_chunk();
    ASSERT_TRUE(after_end.has_value());
    EXPECT_FALSE(after_end->has_value());
  }
}

TEST_F(HttpClientTest, BodyShorterThanDeclaredIsADecodingError) {
  auto response = client_.get(server_.url("/truncated"));
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->content_length(), 100'000u);
  auto body = response->read_all();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), "error decoding response body");
}

TEST_F(HttpClientTest, StallTimeoutEndsABodyThatGoesSilent) {
  RequestOptions options;
  options.stall_timeout = std::chrono::milliseconds(300);
  auto response = client_.get(server_.url("/silent-body"), options);
  ASSERT_TRUE(response.has_value()) << response.error();
  auto first = response->next_chunk();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, "0123456789");
  for (int read = 0; read < 2; ++read) {  // the transfer is over: a later read fails at once
    auto next = response->next_chunk();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), "error decoding response body");
  }
  auto whole = client_.get(server_.url("/silent-body"), options);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->read_all().error(), "error decoding response body");

  // The limit is for each wait, not for the whole body: a slow body with short gaps arrives.
  options.stall_timeout = std::chrono::milliseconds(500);
  auto slow = client_.get(server_.url("/trickle"), options);
  ASSERT_TRUE(slow.has_value());
  auto body = slow->read_all();
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->size(), 80u);

  // The client goes on working after a stalled transfer.
  auto again = client_.get(server_.url("/plain"));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->read_all().value(), "hello");
}

TEST_F(HttpClientTest, ReadAllRefusesABodyLongerThanItsBound) {
  struct Case {
    const char* path;
    std::uint64_t bound;
    bool fits;
  };
  const std::uint64_t size = big_body_.size();
  for (const Case& c :
       {Case{"/fixed", size, true}, Case{"/fixed", size - 1, false}, Case{"/chunked", size, true},
        Case{"/chunked", size - 1, false}, Case{"/endless", 8u << 20, false}}) {
    auto response = client_.get(server_.url(c.path));
    ASSERT_TRUE(response.has_value()) << response.error();
    auto body = response->read_all(c.bound);
    EXPECT_EQ(body.has_value(), c.fits) << c.path << " within " << c.bound;
    if (c.fits)
      EXPECT_TRUE(body.value() == big_body_);
    else
      EXPECT_EQ(body.error(), "error decoding response body");
  }
}

TEST_F(HttpClientTest, DroppingAResponseMidBodyLeavesTheClientUsable) {
  {
    auto response = client_.get(server_.url("/fixed"));
    ASSERT_TRUE(response.has_value());
    ASSERT_TRUE(response->next_chunk().has_value());
  }
  auto again = client_.get(server_.url("/plain"));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->read_all().value(), "hello");
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  auto ten = client_.get(server_.url("/hop/10"));
  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_EQ(ten->status(), 200);
  EXPECT_EQ(ten->url(), server_.url("/hop/0"));
  EXPECT_EQ(ten->read_all().value(), "arrived");

  struct Case {
    const char* path;
    const char* failing;  // the address whose redirect was refused
  };
  for (const Case& c :
       {Case{"/hop/11", "/hop/1"}, Case{"/loop", "/loop"}, Case{"/to-ftp", "/to-ftp"}}) {
    auto response = client_.get(server_.url(c.path));
    ASSERT_FALSE(response.has_value()) << c.path;
    EXPECT_EQ(response.error(),
              "error following redirect for url (" + server_.url(c.failing) + ")");
  }
}

TEST_F(HttpClientTest, RequestsShareConnectionsAcrossCopiesAndThreads) {
  Client copy = client_;
  for (const Client* c : {&client_, &copy}) {
    auto response = c->get(server_.url("/plain"));
    ASSERT_TRUE(response.has_value());
    ASSERT_TRUE(response->read_all().has_value());
  }
  auto sequential = server_.requests();
  ASSERT_EQ(sequential.size(), 2u);
  EXPECT_EQ(sequential[0].remote_port, sequential[1].remote_port) << "connection not reused";

  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, copy = client_] {
      for (int j = 0; j < 5; ++j) {
        auto response = copy.get(server_.url(j % 2 ? "/plain" : "/chunked"));
        if (response && response->status() == 200 && response->read_all().has_value())
          ++good;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(good.load(), 40);
}

// Twelve requests held open together need twelve connections; once they are done the pool
// keeps ten of them, so a second round of twelve reuses at most ten.
TEST(HttpClientPool, KeepsAtMostTenIdleConnections) {
  constexpr int kParallel = 12;
  LoopbackServer server;
  std::mutex mutex;
  std::condition_variable arrived;
  int waiting = 0;
  server.http().new_task_queue = [] { return new httplib::ThreadPool(2 * kParallel); };
  server.http().Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    ++waiting;
    arrived.notify_all();
    arrived.wait_for(lock, std::chrono::seconds(20), [&] { return waiting % kParallel == 0; });
    res.set_content("x", "text/plain");
  });
  server.start();
  Client client = make_client();
  auto round = [&] {
    std::vector<std::thread> threads;
    std::atomic<int> good = 0;
    for (int i = 0; i < kParallel; ++i) {
      threads.emplace_back([&] {
        auto response = client.get(server.url("/held"));
        if (response && response->read_all().has_value())
          ++good;
      });
    }
    for (auto& thread : threads)
      thread.join();
    EXPECT_EQ(good.load(), kParallel);
  };
  round();
  round();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u * kParallel);
  std::set<int> first, second;
  for (int i = 0; i < kParallel; ++i) {
    first.insert(requests[i].remote_port);
    second.insert(requests[kParallel + i].remote_port);
  }
  ASSERT_EQ(first.size(), std::size_t{kParallel}) << "the first round was not concurrent";
  int reused = 0;
  for (int port : second)
    reused += first.count(port);
  EXPECT_LE(reused, 10);
  EXPECT_GE(reused, 1) << "no connection was kept";
}

TEST_F(HttpClientTest, SlotMadeByConcurrentFirstCallersIsOneClient) {
  std::vector<std::optional<Client>> got(6);
  std::vector<std::thread> threads;
  for (auto& slot : got)
    threads.emplace_back([&slot] { slot = launcher_lib::commands::download::HTTP_CLIENT(); });
  for (auto& thread : threads)
    thread.join();
  // One pool: each caller's request reuses the connection of the one before.
  for (const auto& client : got) {
    ASSERT_TRUE(client.has_value());
    auto response = client->get(server_.url("/plain"));
    ASSERT_TRUE(response.has_value()) << response.error();
    ASSERT_TRUE(response->read_all().has_value());
  }
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), got.size());
  for (const auto& request : requests)
    EXPECT_EQ(request.remote_port, requests.front().remote_port) << request.target;
}

// The pooled connection is a socket of this process, so its options can be read back.
TEST_F(HttpClientTest, ConnectionsCarryTheKeepAliveAndUserTimeoutSettings) {
  auto response = client_.get(server_.url("/plain"));
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(response->read_all().has_value());

  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != server_.port())
      continue;
    auto option = [fd](int level, int name) {
      int value = -1;
      socklen_t size = sizeof value;
      getsockopt(fd, level, name, &value, &size);
      return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 30'000);
    ++checked;
  }
  EXPECT_EQ(checked, 1) << "one pooled connection to the server";
}

TEST_F(HttpClientTest, HeadTimeoutEndsAWaitForAStalledServer) {
  RequestOptions options;
  options.head_timeout = std::chrono::milliseconds(200);
  auto response = client_.get(server_.url("/stall"), options);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), "error sending request for url (" + server_.url("/stall") + ")");
}

// A redirect's head whose body never comes: the head limit counts the wait for that body, and
// the stall limit gives up on the body (and its connection) and follows the redirect.
TEST_F(HttpClientTest, ARedirectWhoseBodyNeverComes) {
  RawServer redirecting("HTTP/1.1 302 Found\r\nLocation: " + server_.url("/plain") +
                        "\r\nContent-Length: 10\r\n\r\n");
  RequestOptions head_only;
  head_only.head_timeout = std::chrono::milliseconds(300);
  auto timed_out = client_.get(redirecting.url("/from"), head_only);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), "error sending request for url (" + redirecting.url("/from") + ")");

  RequestOptions stall_only;
  stall_only.stall_timeout = std::chrono::milliseconds(300);
  auto followed = client_.get(redirecting.url("/from"), stall_only);
  ASSERT_TRUE(followed.has_value()) << followed.error();
  EXPECT_EQ(followed->url(), server_.url("/plain"));
  EXPECT_EQ(followed->read_all().value(), "hello");
  EXPECT_EQ(redirecting.wait_for_heads(2), 2u);
}

// What a Location makes the client send: the target a browser would ask for, never a
// fragment, and never credentials (a Location that names them is not followed).
TEST(HttpClientRedirects, SendNoFragmentAndNoCredentials) {
  LoopbackServer server;
  auto redirect = [](std::string location) {
    return [location](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", location);
    };
  };
  server.http().Get("/fragment", redirect("/landed?x=1#a b"));
  server.http().Get("/one-slash", redirect("http:/elsewhere.example:1/landed"));
  server.http().Get(
      "/credentials",
      redirect("http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/landed"));
  server.http().Get(R"(/.*landed)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("arrived", "text/plain");
  });
  server.start();
  Client client = make_client();

  for (auto [from, target] : {std::pair{"/fragment", "/landed?x=1"},
                              std::pair{"/one-slash", "/elsewhere.example:1/landed"}}) {
    auto response = client.get(server.url(from));
    ASSERT_TRUE(response.has_value()) << from << ": " << response.error();
    EXPECT_EQ(response->url(), server.url(target));
    EXPECT_EQ(response->read_all().value(), "arrived");
    EXPECT_EQ(server.requests().back().target, target);
  }
  auto refused = client.get(server.url("/credentials"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "error following redirect for url (" + server.url("/credentials") + ")");

  std::vector<std::string> targets;
  for (const auto& request : server.requests()) {
    targets.push_back(request.target);
    EXPECT_FALSE(request.has_header("Authorization")) << request.target;
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/fragment", "/landed?x=1", "/one-slash",
                                               "/elsewhere.example:1/landed", "/credentials"}));
}

TEST(HttpClientFailures, AddressesThatCannotBeRequested) {
  Client client = make_client();
  int port = launcher_test::unused_port();
  std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/manifest.json";
  struct Case {
    std::string url;
    std::string error;
  };
  for (const Case& c : {
           Case{"", "builder error"},
           Case{"/manifest.json", "builder error"},
           Case{"not an address/manifest.json", "builder error"},
           Case{"ftp://127.0.0.1/manifest.json",
                "builder error for url (ftp://127.0.0.1/manifest.json)"},
           Case{"file:///tmp/manifest.json", "builder error for url (file:///tmp/manifest.json)"},
           Case{"mailto:someone/manifest.json",
                "builder error for url (mailto:someone/manifest.json)"},
           Case{refused, "error sending request for url (" + refused + ")"},
           // An address reads as the client normalised it: a path, a lower-case scheme and
           // host, no default port.
           Case{"HTTP://127.0.0.1:" + std::to_string(port),
                "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/)"},
           Case{"FTP://Example.COM:21/a/../manifest.json",
                "builder error for url (ftp://example.com/manifest.json)"},
       }) {
    auto response = client.get(c.url);
    ASSERT_FALSE(response.has_value()) << c.url;
    EXPECT_EQ(response.error(), c.error) << c.url;
  }
}

}  // namespace
