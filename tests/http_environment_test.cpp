// What the HTTP client takes from its environment and what it ignores: proxy selection (the
// rule as a table, then real requests through small proxies on 127.0.0.1) and root
// certificates (only the built-in ones). This suite changes its own environment, so it lives
// apart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/proxy.h"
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
TEST(BuiltInRoots, DecideWhichTlsServersAreTrusted) {
  const std::filesystem::path fixture_ca = LAUNCHER_SOURCE_DIR "/tests/fixtures/tls/ca.pem";
  const std::string extra = LAUNCHER_EXTRA_CA_FILE;
  std::error_code ec;
  const bool trusted = !extra.empty() && std::filesystem::equivalent(extra, fixture_ca, ec);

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

}  // namespace
