// The self-updater's network side against real servers on 127.0.0.1: the check and the
// streamed package download. Both are https only, so their round trips need a build that
// trusts the test root (the sanitizer build does).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <tuple>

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

// Only the current version is set; the other build-target fields keep their defaults, and the
// expected addresses show that {{target}} is filled in as "linux".
const up::BuildTarget target{.current_version = "0.1.45"};

bool fixture_ca_built_in() {
  const std::string extra = LAUNCHER_EXTRA_CA_FILE;
  std::error_code ec;
  // The error_code form of `fs::equivalent` returns false when a path is missing, so a missing
  // file skips the suite instead of throwing.
  return !extra.empty() &&
         fs::equivalent(extra, LAUNCHER_SOURCE_DIR "/tests/fixtures/tls/ca.pem", ec);
}

// The manifest's version 0.2.0 is above the target's 0.1.45, which the tests below rely on to find
// an update.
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
  // The plain-http address is refused after {{target}} is filled in and before any connection, so
  // the error names the filled address and the server records nothing.
  auto result = up::check_for_update(*client, {url}, target);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the update endpoint `" +
                                server.url("/launcher/linux/latest/latest.json") +
                                "` does not use HTTPS");
  EXPECT_TRUE(server.requests().empty());

  // An empty endpoint list is an error, not "no update".
  auto none = up::check_for_update(*client, {}, target);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no update endpoint is configured");
}

class UpdaterTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp means no test of this suite starts a TLS server that the client would not
    // trust.
    if (!fixture_ca_built_in())
      GTEST_SKIP() << "needs a build that trusts tests/fixtures/tls/ca.pem (the sanitizer build)";
  }
};

TEST_F(UpdaterTls, AsksTheFilledAddressForJsonAndReadsTheAnswer) {
  LoopbackServer server(launcher_test::test_tls_files());
  server.http().Get("/launcher/linux/latest/latest.json",
                    [](const httplib::Request&, httplib::Response& res) {
                      res.set_content(kManifest, "application/json");
                    });
  // A 204 answer is read as success without an update, as `nothing` shows below.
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
  // The check asks for JSON through the Accept header.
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

TEST_F(UpdaterTls, RefusesAnAnswerRedirectedOffHttps) {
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

// Keeps a server handler from answering until it is released (or 10 s pass), so that a time
// limit of the client is what ends the request. Declare the `Hold` before the server and its
// `Release` after it: the handler is let go before the server waits for it.
class Hold {
 public:
  // Releases the hold when this goes out of scope, so a test that fails part-way still lets
  // blocked handlers finish.
  struct Release {
    Hold& hold;
    ~Release() { hold.release(); }
  };
  void wait() {
    std::unique_lock lock(mutex_);
    // The 10 s cap keeps a handler from blocking forever if nothing releases it.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

// Sends a few bytes, then nothing until `hold` is released.
void stall_after_start(httplib::Response& res, Hold& hold) {
  res.set_chunked_content_provider("application/octet-stream",
                                   [&hold](std::size_t offset, httplib::DataSink& sink) {
                                     // The first call sends 10 bytes, so the client gets the head
                                     // and the start of the body. The next call blocks until
                                     // release and then returns false, which ends the response.
                                     if (offset == 0)
                                       return sink.write("0123456789", 10);
                                     hold.wait();
                                     return false;
                                   });
}

// Sends `byte` in pieces of 64 KiB until the client goes away.
void send_forever(httplib::Response& res, char byte) {
  res.set_chunked_content_provider("application/octet-stream",
                                   [byte](std::size_t, httplib::DataSink& sink) {
                                     const std::string piece(65536, byte);
                                     // When the client goes away the write fails and returns
                                     // false, which ends the provider.
                                     return sink.write(piece.data(), piece.size());
                                   });
}

TEST_F(UpdaterTls, BoundsTheManifestInSizeAndTime) {
  Hold hold;
  LoopbackServer server(launcher_test::test_tls_files());
  // One byte over 1 MiB; the error names 1048576 as the limit.
  const std::string oversized(1024 * 1024 + 1, ' ');
  server.http().Get("/declared", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(oversized, "application/json");
  });
  server.http().Get(
      "/endless", [](const httplib::Request&, httplib::Response& res) { send_forever(res, ' '); });
  server.http().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    hold.wait();
    res.set_content(kManifest, "application/json");
  });
  server.http().Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
    stall_after_start(res, hold);
  });
  server.start();
  // Declared after the server, so it is destroyed before the server is: the held handlers are
  // released before the server waits for them.
  Hold::Release release{hold};
  auto client = Client::create();
  ASSERT_TRUE(client);
  // Each case shortens only the limit it is about: a slow TLS handshake is no head time-out.
  const up::FetchLimits short_head{.head_timeout = std::chrono::milliseconds(500)};
  const up::FetchLimits short_stall{.stall_timeout = std::chrono::milliseconds(500)};
  const std::vector<std::tuple<std::string, up::FetchLimits, std::string>> cases = {
      {"/declared", {}, "the update manifest is larger than 1048576 bytes"},
      {"/endless", {}, "error decoding response body"},
      {"/silent", short_head, "error sending request for url (" + server.url("/silent") + ")"},
      {"/stalls", short_stall, "error decoding response body"},
  };
  for (const auto& [path, limits, error] : cases) {
    SCOPED_TRACE(path);
    auto result = up::check_for_update(*client, {server.url(path)}, target, limits);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
  }
}

TEST(UpdateDownload, AsksNoPlainHttpPackageAddress) {
  LoopbackServer plain;
  plain.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("package", "application/octet-stream");
  });
  plain.start();
  auto client = Client::create();
  ASSERT_TRUE(client);
  TempDir dir;
  // The package address is refused before any request is made, and nothing is written to the
  // directory.
  auto file = up::download_package(*client, plain.url("/p.deb"), dir.path(), {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(),
            "the update package address `" + plain.url("/p.deb") + "` does not use HTTPS");
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(UpdaterTls, StreamsThePackageIntoAFileWithProgress) {
  // 700,000 bytes is more than one 64 KiB piece, so the transfer spans many chunks; the i * 7 %
  // 253 pattern makes a misplaced chunk show in the comparison.
  std::string package(700'000, '\0');
  for (std::size_t i = 0; i < package.size(); ++i)
    package[i] = static_cast<char>(i * 7 % 253);
  LoopbackServer server(launcher_test::test_tls_files());
  server.http().Get("/p.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/octet-stream");
  });
  // No declared length: sent in chunks.
  server.http().Get("/chunked.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset,
                                                                     httplib::DataSink& sink) {
      // Writes up to 64 KiB from the offset the library has already sent, and calls `done()` once
      // the whole package is out.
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

  // With a declared length `started` receives it; for the chunked answer it receives nullopt.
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
                                        // Every chunk arrives after exactly one `started` call,
                                        // and none is empty.
                                        EXPECT_EQ(started, 1);
                                        EXPECT_GT(n, 0u);
                                        received += n;
                                      }};
    fs::path kept;
    {
      auto file = up::download_package(*client, server.url(path), dir.path(), progress);
      ASSERT_TRUE(file) << file.error();
      // The returned owner holds the file; it lives only for this block, so the check after the
      // block sees the file removed.
      kept = (*file)->path();
      EXPECT_EQ(kept.parent_path(), dir.path());
      EXPECT_EQ(started, 1);
      EXPECT_EQ(declared, length);
      EXPECT_EQ(received, package.size());
      EXPECT_EQ(launcher_test::read_file(kept), package);
      // The kept file has mode 0600, readable and writable by its owner only.
      EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_FALSE(fs::exists(kept)) << "the file goes with its owner";
  }
}

TEST_F(UpdaterTls, LeavesNoFileWhenTheDownloadFails) {
  Hold hold;
  LoopbackServer plain;
  plain.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("package", "application/octet-stream");
  });
  plain.start();
  LoopbackServer server(launcher_test::test_tls_files());
  server.http().Get("/gone.deb",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // Declares more than it sends.
  server.http().Get("/short.deb", [](const httplib::Request&, httplib::Response& res) {
    // Declares 1000 bytes, then sends 3 and returns false, so the body ends short.
    res.set_content_provider(1000, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("abc", 3);
                               return false;
                             });
  });
  server.http().Get("/huge.deb", [](const httplib::Request&, httplib::Response& res) {
    // Declares 50,000,000,000 bytes, which is above the default cap of 268,435,456 bytes.
    res.set_content_provider(50'000'000'000, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               const std::string piece(65536, 'h');
                               return sink.write(piece.data(), piece.size());
                             });
  });
  server.http().Get("/endless.deb", [](const httplib::Request&, httplib::Response& res) {
    send_forever(res, 'e');
  });
  server.http().Get("/to-plain.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/p.deb"));
  });
  server.http().Get("/silent.deb", [&](const httplib::Request&, httplib::Response& res) {
    hold.wait();
    res.set_content("package", "application/octet-stream");
  });
  server.http().Get("/stalls.deb", [&](const httplib::Request&, httplib::Response& res) {
    stall_after_start(res, hold);
  });
  server.start();
  Hold::Release release{hold};
  auto client = Client::create();
  ASSERT_TRUE(client);
  TempDir dir;
  // A 1,000,000-byte cap lets /endless fail on size fast, while /huge keeps the default cap so
  // that its declared length is the refused one.
  const up::FetchLimits small_cap{.max_package_bytes = 1'000'000};
  // Each case shortens only the limit it is about: a slow TLS handshake is no head time-out.
  const up::FetchLimits short_head{.head_timeout = std::chrono::milliseconds(500)};
  const up::FetchLimits short_stall{.stall_timeout = std::chrono::milliseconds(500)};
  const std::vector<std::tuple<std::string, up::FetchLimits, std::string>> cases = {
      {"/gone.deb", small_cap, "the update package download answered with status 404"},
      {"/short.deb", small_cap, "error decoding response body"},
      {"/huge.deb",
       {},
       "the update package declares 50000000000 bytes, more than the 268435456 bytes an update "
       "may have"},
      {"/endless.deb", small_cap, "the update package is larger than 1000000 bytes"},
      {"/to-plain.deb", small_cap,
       "the update package address `" + plain.url("/p.deb") + "` does not use HTTPS"},
      {"/silent.deb", short_head,
       "error sending request for url (" + server.url("/silent.deb") + ")"},
      {"/stalls.deb", short_stall, "error decoding response body"},
  };
  for (const auto& [path, limits, error] : cases) {
    SCOPED_TRACE(path);
    bool started = false;
    auto file = up::download_package(*client, server.url(path), dir.path(),
                                     {.started = [&](auto) { started = true; }}, limits);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), error);
    // Each failure, before the body or during it, leaves the download directory empty.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // Refused on the response head alone: nothing of the body was taken.
    if (path == "/huge.deb" || path == "/to-plain.deb") {
      EXPECT_FALSE(started);
    }
  }
  // A download directory that does not exist also makes the download fail.
  auto nowhere = up::download_package(*client, server.url("/gone.deb"), dir.path() / "missing", {});
  ASSERT_FALSE(nowhere);
}

}  // namespace
