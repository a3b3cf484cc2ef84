// What the HTTP client takes from its environment and what it ignores: proxy selection (the
// rule as a table, then real requests through small proxies on 127.0.0.1) and root
// certificates (only the built-in ones). This suite changes its own environment, so it lives
// apart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/proxy.h"
#include "support/file_tree.h"
#include "support/loopback_server.h"

namespace {

using launcher_lib::http::choose_proxy;
using launcher_lib::http::Client;
using launcher_lib::http::ProxyChoice;
using launcher_test::LoopbackServer;
using Env = std::map<std::string, std::string>;

const char* const kVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                  "http_proxy",  "ALL_PROXY",   "all_proxy",
                                  "NO_PROXY",    "no_proxy",    "REQUEST_METHOD"};

launcher_lib::http::EnvLookup lookup_in(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end())
      return std::nullopt;
    return it->second;
  };
}

TEST(ChooseProxy, FollowsTheEnvironmentRule) {
  struct Case {
    const char* scheme;
    Env env;
    ProxyChoice expected;
  };
  const std::vector<Case> cases = {
      {"https", {}, {}},
      {"https", {{"HTTPS_PROXY", "http://a:1"}}, {"http://a:1", ""}},
      {"https", {{"https_proxy", "http://b:2"}}, {"http://b:2", ""}},
      {"https", {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}}, {"http://a:1", ""}},
      {"https", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://b:2"}}, {"http://b:2", ""}},
      {"https", {{"HTTP_PROXY", "http://a:1"}}, {}},
      {"https", {{"ALL_PROXY", "socks5://c:3"}}, {"socks5://c:3", ""}},
      {"https", {{"all_proxy", "http://d:4"}, {"HTTPS_PROXY", "http://a:1"}}, {"http://a:1", ""}},
      {"https", {{"ALL_PROXY", "http://c:3"}, {"all_proxy", "http://d:4"}}, {"http://c:3", ""}},
      {"http", {{"HTTP_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, {"http://a:1", ""}},
      {"http", {{"http_proxy", "a:1"}}, {"http://a:1", ""}},
      {"http", {{"HTTPS_PROXY", "http://b:2"}, {"all_proxy", "http://d:4"}}, {"http://d:4", ""}},
      {"http",
       {{"HTTP_PROXY", "http://a:1"}, {"NO_PROXY", "cdn.example"}, {"no_proxy", "other"}},
       {"http://a:1", "cdn.example"}},
      {"http", {{"HTTP_PROXY", "http://a:1"}, {"no_proxy", "other"}}, {"http://a:1", "other"}},
      {"http", {{"NO_PROXY", "*"}}, {}},
      {"https", {{"HTTPS_PROXY", "http://a:1"}, {"REQUEST_METHOD", "GET"}}, {}},
      {"http", {{"ALL_PROXY", "http://c:3"}, {"REQUEST_METHOD", ""}}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(choose_proxy(c.scheme, lookup_in(c.env)), c.expected)
        << "case " << i << " got proxy '" << choose_proxy(c.scheme, lookup_in(c.env)).proxy << "'";
  }
}

// Sets exactly the proxy variables of `env` for the life of the object.
class ScopedEnv {
 public:
  explicit ScopedEnv(const Env& env) {
    for (const char* name : kVariables)
      unsetenv(name);
    for (const auto& [name, value] : env)
      setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const char* name : kVariables)
      unsetenv(name);
  }
};

class ProxiedRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* proxy : {&proxy_a_, &proxy_b_}) {
      std::string name = proxy == &proxy_a_ ? "A" : "B";
      proxy->http().Get(".*", [name](const httplib::Request&, httplib::Response& res) {
        res.set_content("via " + name, "text/plain");
      });
      proxy->start();
    }
    origin_.http().Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("direct", "text/plain");
    });
    origin_.start();
  }

  std::string a() const { return "http://127.0.0.1:" + std::to_string(proxy_a_.port()); }
  std::string b() const { return "http://127.0.0.1:" + std::to_string(proxy_b_.port()); }

  LoopbackServer proxy_a_;
  LoopbackServer proxy_b_;
  LoopbackServer origin_;
};

TEST_F(ProxiedRequestTest, PlainRequestsTakeTheProxyTheEnvironmentNames) {
  struct Case {
    Env env;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {{}, "direct"},
      {{{"HTTP_PROXY", a()}}, "via A"},
      {{{"http_proxy", b()}}, "via B"},
      {{{"HTTP_PROXY", a()}, {"http_proxy", b()}}, "via A"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", b()}}, "via B"},
      {{{"ALL_PROXY", a()}}, "via A"},
      {{{"all_proxy", b()}, {"HTTP_PROXY", a()}}, "via A"},
      {{{"HTTPS_PROXY", a()}}, "direct"},
      {{{"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy_b_.port())}}, "via B"},
      {{{"HTTP_PROXY", a()}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
      {{{"HTTP_PROXY", a()}, {"no_proxy", "localhost, 127.0.0.1"}}, "direct"},
      {{{"HTTP_PROXY", a()}, {"NO_PROXY", "cdn.example"}}, "via A"},
      {{{"HTTP_PROXY", a()}, {"REQUEST_METHOD", "GET"}}, "direct"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ScopedEnv env(cases[i].env);
    // A new client per case: a pooled connection to one proxy must not hide the choice.
    auto client = Client::create();
    ASSERT_TRUE(client.has_value());
    auto response = client->get(origin_.url("/file"));
    ASSERT_TRUE(response.has_value()) << "case " << i << ": " << response.error();
    EXPECT_EQ(response->read_all().value_or("?"), cases[i].answer) << "case " << i;
  }
  // A proxied request carries the whole address on its request line.
  bool absolute_form = false;
  for (const auto& request : proxy_a_.requests())
    absolute_form = absolute_form || request.target == origin_.url("/file");
  EXPECT_TRUE(absolute_form);
}

TEST_F(ProxiedRequestTest, SecureRequestsTunnelThroughTheHttpsProxyUnlessExempt) {
  // The proxies answer a tunnel request with an error, so only who was asked matters here.
  const std::string secure = "https://127.0.0.1:" + std::to_string(origin_.port()) + "/file";
  struct Case {
    Env env;
    bool via_a;
  };
  const std::vector<Case> cases = {
      {{{"HTTPS_PROXY", a()}}, true}, {{{"https_proxy", a()}, {"HTTP_PROXY", b()}}, true},
      {{{"ALL_PROXY", a()}}, true},   {{{"HTTPS_PROXY", a()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"HTTP_PROXY", a()}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ScopedEnv env(cases[i].env);
    auto client = Client::create();
    ASSERT_TRUE(client.has_value());
    auto before = proxy_a_.requests().size();
    auto response = client->get(secure);
    EXPECT_FALSE(response.has_value()) << "case " << i;  // no TLS server behind any of them
    if (!response.has_value()) {
      EXPECT_EQ(response.error(), "error sending request for url (" + secure + ")");
    }
    auto requests = proxy_a_.requests();
    bool asked = requests.size() > before;
    EXPECT_EQ(asked, cases[i].via_a) << "case " << i;
    if (asked) {
      EXPECT_EQ(requests.back().method, "CONNECT");
    }
  }
  EXPECT_TRUE(proxy_b_.requests().empty());
}

// The fixture server's certificate is signed by tests/fixtures/tls/ca.pem. A build that adds
// that file to the built-in roots (LAUNCHER_EXTRA_CA_FILE, as the sanitizer build does) must
// trust the server; any other build must refuse it, even when OpenSSL's environment names the
// certificate, since the system store is never read.
const std::filesystem::path fixture_ca = LAUNCHER_SOURCE_DIR "/tests/fixtures/tls/ca.pem";

bool fixture_ca_built_in() {
  const std::string extra = LAUNCHER_EXTRA_CA_FILE;
  std::error_code ec;
  return !extra.empty() && std::filesystem::equivalent(extra, fixture_ca, ec);
}

TEST(BuiltInRoots, DecideWhichTlsServersAreTrusted) {
  const bool trusted = fixture_ca_built_in();

  ScopedEnv env({});
  setenv("SSL_CERT_FILE", fixture_ca.c_str(), 1);
  setenv("SSL_CERT_DIR", fixture_ca.parent_path().c_str(), 1);
  setenv("CURL_CA_BUNDLE", fixture_ca.c_str(), 1);

  LoopbackServer server(launcher_test::test_tls_files());
  server.http().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  server.start();
  auto client = Client::create();
  ASSERT_TRUE(client.has_value());
  auto response = client->get(server.url("/file"));
  if (trusted) {
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->read_all().value_or("?"), "secret");
  } else {
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), "error sending request for url (" + server.url("/file") + ")");
  }
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"})
    unsetenv(name);
}

// nghttpd speaks HTTP/2 only and refuses a TLS client that does not offer it, so a body
// fetched from it shows the client chose HTTP/2 in the handshake.
TEST(Http2, IsUsedWhenTheTlsServerOffersIt) {
  if (!fixture_ca_built_in())
    GTEST_SKIP() << "needs a build that trusts tests/fixtures/tls/ca.pem (the sanitizer build)";
  ASSERT_TRUE(std::filesystem::exists("/usr/sbin/nghttpd")) << "install nghttp2-server";

  const launcher_test::TempDir docs_dir;
  const std::filesystem::path& docs = docs_dir.path();
  std::string body(300'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>(i * 31 % 251);
  launcher_test::write_file(docs / "file.bin", body);

  const auto tls = launcher_test::test_tls_files();
  const std::string port = std::to_string(launcher_test::unused_port());
  std::vector<std::string> args = {"nghttpd", "-a", "127.0.0.1",     "-d",
                                   docs,      port, tls.private_key, tls.certificate};
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Stopped however the test ends (before its documents go).
  struct Server {
    pid_t pid = -1;
    ~Server() {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  } server;
  ASSERT_EQ(posix_spawn(&server.pid, "/usr/sbin/nghttpd", nullptr, nullptr, argv.data(), environ),
            0);

  // Ready once it accepts connections.
  for (int i = 0; i < 500; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (up)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  ScopedEnv env({});
  auto client = Client::create();
  ASSERT_TRUE(client.has_value());
  const std::string url = "https://127.0.0.1:" + port + "/file.bin";
  for (int i = 0; i < 2; ++i) {  // the second one over the pooled connection
    auto response = client->get(url);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->content_length(), body.size());
    auto received = response->read_all();
    ASSERT_TRUE(received.has_value()) << received.error();
    EXPECT_TRUE(*received == body) << received->size() << " bytes";
  }
}

}  // namespace
