// The self-updater's network side against real servers on 127.0.0.1: the check (https only,
// so its round trips need a build that trusts the test root, as the sanitizer build does) and
// the streamed package download.
#include <gtest/gtest.h>

#include "support/file_tree.h"
#include "support/loopback_server.h"
#include "updater/fetch.h"

namespace {

namespace up = launcher_lib::updater;
namespace fs = std::filesystem;
using launcher_lib::http::Client;
using launcher_test::LoopbackServer;
using launcher_test::TempDir;

const up::BuildTarget target{.current_version = "0.1.45"};

bool fixture_ca_built_in() {
  const std::string extra = LAUNCHER_EXTRA_CA_FILE;
  std::error_code ec;
  return !extra.empty() &&
         fs::equivalent(extra, LAUNCHER_SOURCE_DIR "/tests/fixtures/tls/ca.pem", ec);
}

const char* kManifest =
    R"({"version":"0.2.0","notes":"n","pub_date":"2026-12-01T00:00:00Z",)"
    R"("platforms":{"linux-x86_64-deb":{"url":"https://h/p.deb","signature":"S"}}})";

TEST(UpdateCheck, AsksNoPlainHttpEndpoint) {
  LoopbackServer server;
  server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kManifest, "application/json");
  });
  server.start();
  auto client = Client::create();
  ASSERT_TRUE(client);
  auto url = server.url("/launcher/{{target}}/latest/latest.json");
  auto result = up::check_for_update(*client, {url}, target);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the update endpoint `" +
                                server.url("/launcher/linux/latest/latest.json") +
                                "` does not use HTTPS");
  EXPECT_TRUE(server.requests().empty());

  auto none = up::check_for_update(*client, {}, target);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no update endpoint is configured");
}

class UpdateCheckTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixture_ca_built_in())
      GTEST_SKIP() << "needs a build that trusts tests/fixtures/tls/ca.pem (the sanitizer build)";
  }
};

TEST_F(UpdateCheckTls, AsksTheFilledAddressForJsonAndReadsTheAnswer) {
  LoopbackServer server(launcher_test::test_tls_files());
  server.http().Get("/launcher/linux/latest/latest.json",
                    [](const httplib::Request&, httplib::Response& res) {
                      res.set_content(kManifest, "application/json");
                    });
  server.http().Get("/none/linux",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.start();
  auto client = Client::create();
  ASSERT_TRUE(client);

  auto found = up::check_for_update(
      *client, {server.url("/launcher/{{target}}/latest/latest.json")}, target);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.2.0");
  EXPECT_EQ((*found)->url, "https://h/p.deb");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/launcher/linux/latest/latest.json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");

  auto nothing = up::check_for_update(*client, {server.url("/none/{{target}}")}, target);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(nothing->has_value());

  // A failing first endpoint hands over to the next.
  auto second = up::check_for_update(
      *client, {server.url("/missing"), server.url("/launcher/{{target}}/latest/latest.json")},
      target);
  ASSERT_TRUE(second && *second);
}

TEST_F(UpdateCheckTls, RefusesAnAnswerRedirectedOffHttps) {
  LoopbackServer plain;
  plain.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kManifest, "application/json");
  });
  plain.start();
  LoopbackServer server(launcher_test::test_tls_files());
  const auto target_url = plain.url("/latest.json");
  server.http().Get(
      ".*", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target_url); });
  server.start();
  auto client = Client::create();
  ASSERT_TRUE(client);
  auto result = up::check_for_update(*client, {server.url("/latest.json")}, target);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the update endpoint `" + target_url + "` does not use HTTPS");
}

// The package download is the same over http and https (the signature protects the package),
// so it runs in every build.
TEST(UpdateDownload, StreamsThePackageIntoAFileWithProgress) {
  std::string package(700'000, '\0');
  for (std::size_t i = 0; i < package.size(); ++i)
    package[i] = static_cast<char>(i * 7 % 253);
  LoopbackServer server;
  server.http().Get("/p.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/octet-stream");
  });
  // No declared length: sent in chunks.
  server.http().Get("/chunked.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset,
                                                                     httplib::DataSink& sink) {
      if (offset < package.size())
        sink.write(package.data() + offset, std::min<std::size_t>(65536, package.size() - offset));
      else
        sink.done();
      return true;
    });
  });
  server.start();
  auto client = Client::create();
  ASSERT_TRUE(client);
  TempDir dir;

  for (auto [path, length] : {std::pair{"/p.deb", std::optional<std::uint64_t>(package.size())},
                              std::pair{"/chunked.deb", std::optional<std::uint64_t>()}}) {
    SCOPED_TRACE(path);
    int started = 0;
    std::optional<std::uint64_t> declared;
    std::uint64_t received = 0;
    up::DownloadProgress progress{.started =
                                      [&](std::optional<std::uint64_t> l) {
                                        ++started;
                                        declared = l;
                                      },
                                  .chunk =
                                      [&](std::uint64_t n) {
                                        EXPECT_EQ(started, 1);
                                        EXPECT_GT(n, 0u);
                                        received += n;
                                      }};
    fs::path kept;
    {
      auto file = up::download_package(*client, server.url(path), dir.path(), progress);
      ASSERT_TRUE(file) << file.error();
      kept = (*file)->path();
      EXPECT_EQ(kept.parent_path(), dir.path());
      EXPECT_EQ(started, 1);
      EXPECT_EQ(declared, length);
      EXPECT_EQ(received, package.size());
      EXPECT_EQ(launcher_test::md5sum_of(kept), launcher_test::md5sum_of([&] {
                  launcher_test::write_file(dir.path() / "expected", package);
                  return dir.path() / "expected";
                }()));
      EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_FALSE(fs::exists(kept)) << "the file goes with its owner";
    fs::remove(dir.path() / "expected");
  }
}

TEST(UpdateDownload, LeavesNoFileWhenItFails) {
  LoopbackServer server;
  server.http().Get("/gone.deb",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // Declares more than it sends.
  server.http().Get("/short.deb", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("abc", 3);
                               return false;
                             });
  });
  server.start();
  auto client = Client::create();
  ASSERT_TRUE(client);
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/gone.deb", "the update package download answered with status 404"},
      {"/short.deb", "error decoding response body"},
  };
  for (const auto& [path, error] : cases) {
    auto file = up::download_package(*client, server.url(path), dir.path(), {});
    ASSERT_FALSE(file) << path;
    EXPECT_EQ(file.error(), error);
    EXPECT_TRUE(fs::is_empty(dir.path())) << path;
  }
  auto nowhere = up::download_package(*client, server.url("/gone.deb"), dir.path() / "missing", {});
  ASSERT_FALSE(nowhere);
}

}  // namespace
