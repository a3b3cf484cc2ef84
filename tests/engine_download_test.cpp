// The archive download, the manifest request and the download run against a scripted HTTP
// server on 127.0.0.1, with real directories and archives made by the sample content tool.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "downloader/apply.h"
#include "downloader/client_manifest.h"
#include "downloader/download.h"
#include "downloader/fetch.h"
#include "downloader/orphans.h"
#include "downloader/run.h"
#include "downloader/scan.h"
#include "http/client.h"
#include "support/engine_env.h"
#include "support/engine_http.h"
#include "support/raw_server.h"

namespace fs = std::filesystem;
using namespace launcher_lib::downloader;
using launcher_test::answer;
using launcher_test::answer_chunked;
using launcher_test::answer_cut;
using launcher_test::answer_endless;
using launcher_test::answer_stalled;
using launcher_test::CapturingEmitter;
using launcher_test::RawServer;
using launcher_test::read_file;
using launcher_test::ScriptedServer;
using launcher_test::TempDir;
using launcher_test::write_file;

namespace {

// Creates the HTTP client that every test uses. A failed creation becomes an exception carrying
// the client's own error text, because this runs in a member initializer and as a call argument,
// where no assertion can stop the test.
launcher_lib::http::Client make_client() {
  auto client = launcher_lib::http::Client::create();
  if (!client)
    throw std::runtime_error(client.error());
  return *client;
}

// Stores the bytes at a scratch path, digests them with hash_file and removes the file again, so
// every expected hash built in this file comes from hash_file itself. The scratch path sits under
// dirs_ but outside the temporary and install directories, so it never appears in a scan or a
// download.
std::string md5_of(const std::string& bytes, const fs::path& scratch) {
  write_file(scratch, bytes);
  auto digest = hash_file(scratch);
  fs::remove(scratch);
  // value() throws if hashing failed, which ends the test with an error instead of comparing
  // against an empty digest.
  return digest.value();
}

// Deterministic filler of n bytes: byte i is (i*131 + i/7) mod 256, so byte 1 is 131 and byte 7 is
// (917 + 1) mod 256 = 150. The i/7 term keeps bytes 256 apart from repeating each other, since
// their i/7 terms differ by 36 or 37. A copy shifted by one byte, such as
// pattern(200'001).substr(1), is therefore other content of the same length.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Fresh surroundings per test for the downloader pieces. Each test gets a temporary root holding
// sibling "temp" and "varno" directories, and a scripted HTTP server whose GET handler each test
// sets and whose seen() list records the requests. It also gets a capturing emitter for events and
// one HTTP client. Only the temporary directory is made by SetUp; the install directory appears
// only when something writes into it.
class Engine : public ::testing::Test {
 protected:
  fs::path temp_dir() const { return dirs_.path() / "temp"; }
  fs::path install_dir() const { return dirs_.path() / "varno"; }
  // Base URL under which the engine asks for "<base>/manifest.json" and "<base>/<archive
  // name>?hash=<hash>", as the request paths checked below show.
  std::string base() const { return server_.url("/base"); }

  // Describes body as an archive named client.zip with its true size and hash; tests then alter
  // the size or hash to provoke a mismatch.
  ArchiveEntry entry_for(const std::string& body) {
    return ArchiveEntry{"client.zip", body.size(), md5_of(body, dirs_.path() / "scratch")};
  }
  // download_archive with the engine's default waits; tests that need short waits call it directly
  // with kShortWaits.
  std::expected<fs::path, std::string> download(const ArchiveEntry& entry) {
    return download_archive(client_, base(), entry, temp_dir(), events_);
  }
  // Paths of all requests except the manifest's, so the count is the number of archive download
  // attempts made by a run.
  std::vector<std::string> archive_requests() const {
    std::vector<std::string> paths;
    for (const auto& s : server_.seen()) {
      if (!s.path.ends_with("manifest.json"))
        paths.push_back(s.path);
    }
    return paths;
  }

  // download_archive does not create the temporary directory itself, as
  // TheArchiveFileCannotBeCreated shows by removing it, so it is made here.
  void SetUp() override { fs::create_directories(temp_dir()); }
  // Lets stalled answers end, so that the server can stop.
  void TearDown() override { *release_ = true; }

  // The engine's waits, shortened.
  static constexpr ServerTimeouts kShortWaits{.head_timeout = std::chrono::milliseconds(200),
                                              .stall_timeout = std::chrono::milliseconds(200)};

  // Shared with answer_stalled's handlers, which run on the server's thread. Declared first, so it
  // is destroyed last, after server_; shared ownership keeps the flag alive for any handler still
  // holding a copy.
  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
  TempDir dirs_;
  ScriptedServer server_;
  std::shared_ptr<CapturingEmitter> events_ = std::make_shared<CapturingEmitter>();
  launcher_lib::http::Client client_ = make_client();
};

// ---- download_archive -----------------------------------------------------------------------

using DownloadArchive = Engine;

// Four bodies, with and without a declared length, must land byte for byte in temp/client.zip.
// Every progress report carries the manifest's size as its total, even when the server declares
// none. A report below the full size comes only after more than kProgressStep new bytes, and the
// last report equals the size. download_archive emits no download-complete; that event belongs to
// the run.
TEST_F(DownloadArchive, StoresTheBodyAndReportsProgressByTheRule) {
  struct Case {
    std::string label;
    std::size_t size;
    bool with_length;
    std::size_t chunk;  // chunk size of a body sent without a length
  };
  const Case cases[] = {
      {"declared length", 300'000, true, 0},
      {"no length, small chunks", 300'000, false, 1000},
      {"no length, one chunk", 65'536, false, 65'536},
      {"declared length, one report at the end", 1000, true, 0},
  };
  // One fixture serves all the cases: the handler is replaced each time and the same archive file
  // is overwritten.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    events_->clear();
    const std::string body = pattern(c.size);
    // Capturing c and body by reference is enough, because download returns before the iteration
    // ends.
    server_.on_get([&](const httplib::Request&, httplib::Response& res) {
      if (c.with_length)
        answer(res, body);
      else
        answer_chunked(res, body, c.chunk);
    });
    auto entry = entry_for(body);
    auto stored = download(entry);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, temp_dir() / "client.zip");
    EXPECT_EQ(read_file(*stored), body);

    auto reports = events_->payloads("download-progress");
    ASSERT_FALSE(reports.empty());
    // The first report is measured from 0, so it too must be more than kProgressStep in, unless it
    // is already the final one.
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      auto received = reports[i]["received"].get<std::uint64_t>();
      EXPECT_EQ(reports[i]["total"], c.size);
      EXPECT_GE(reports[i]["speed"].get<double>(), 0.0);
      // The report at full size is exempt from the step, which is how a 1000-byte body still gets
      // its single report at the end.
      if (received != c.size) {
        EXPECT_GT(received - last, kProgressStep) << "report " << i;
      }
      last = received;
    }
    EXPECT_EQ(last, c.size);  // received reached the expected total exactly
    EXPECT_TRUE(events_->payloads("download-complete").empty());
  }
  // The last request comes from the last case, the 1000-byte body, so its query carries that
  // body's hash. Archive requests send no Cache-Control, unlike the manifest's no-store request.
  auto seen = server_.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/base/client.zip?hash=" + entry_for(pattern(1000)).hash);
  EXPECT_EQ(seen.back().headers.count("Cache-Control"), 0u);
}

TEST_F(DownloadArchive, BodiesThatMissTheExpectedTotal) {
  // Without a length, the manifest's size is the expected total; a body that never reaches it
  // is reported at most once per 64 KiB and then fails the size check.
  const std::string body = pattern(65'535);
  // 65,535 bytes in 4096-byte chunks is one byte short of the 65,536 that would earn a report, so
  // no progress event is sent at all.
  server_.on_get(
      [&](const httplib::Request&, httplib::Response& res) { answer_chunked(res, body, 4096); });
  auto entry = entry_for(body);
  // The manifest claims 70,000 bytes, so the stream ends before the expected total and the size
  // check fails.
  entry.size = 70'000;
  auto stored = download(entry);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Archive size mismatch: expected 70000 bytes, got 65535 bytes");
  EXPECT_TRUE(events_->payloads("download-progress").empty());

  // An empty body: no chunk, no report; it passes only when the manifest says 0 bytes.
  server_.on_get([&](const httplib::Request&, httplib::Response& res) { answer(res, ""); });
  // entry_for of an empty body gives size 0, which the empty answer matches. Raising the size to
  // 10 turns the same answer into a size mismatch.
  auto empty = entry_for("");
  EXPECT_TRUE(download(empty));
  empty.size = 10;
  EXPECT_EQ(download(empty).error(), "Archive size mismatch: expected 10 bytes, got 0 bytes");
  EXPECT_TRUE(events_->payloads("download-progress").empty());
}

TEST_F(DownloadArchive, FailuresOfTheServerAndOfTheArchive) {
  const std::string body = pattern(200'000);
  const ArchiveEntry good = entry_for(body);
  // The same digest in upper case. The comparison does not fold case, so the error shows the
  // upper-case expected hash against hash_file's own.
  ArchiveEntry upper = good;
  for (auto& ch : upper.hash)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string label;
    ScriptedServer::Handler handler;
    ArchiveEntry entry;
    std::string expected;  // empty: success
  };
  const Case cases[] = {
      {"404", [&](auto&, auto& res) { answer(res, body, 404); }, good, "HTTP 404 Not Found"},
      {"500", [&](auto&, auto& res) { answer(res, "oops", 500); }, good,
       "HTTP 500 Internal Server Error"},
      {"599", [&](auto&, auto& res) { answer(res, "", 599); }, good,
       "HTTP 599 <unknown status code>"},
      {"206 with the whole archive", [&](auto&, auto& res) { answer(res, body, 206); }, good, ""},
      {"206 with a part", [&](auto&, auto& res) { answer(res, body.substr(0, 1000), 206); }, good,
       "Archive size mismatch: expected 200000 bytes, got 1000 bytes"},
      {"closed mid-body", [&](auto&, auto& res) { answer_cut(res, body, body.size(), 100'000); },
       good, "Stream error: error decoding response body"},
      {"manifest hash in upper case", [&](auto&, auto& res) { answer(res, body); }, upper,
       fmt::format("Archive hash mismatch: expected {}, got {}", upper.hash, good.hash)},
      {"another archive of the same size",
       [&](auto&, auto& res) { answer(res, pattern(200'001).substr(1)); }, good,
       fmt::format("Archive hash mismatch: expected {}, got {}", good.hash,
                   entry_for(pattern(200'001).substr(1)).hash)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.on_get(c.handler);
    auto stored = download(c.entry);
    if (c.expected.empty()) {
      EXPECT_TRUE(stored) << stored.error();
    } else {
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error(), c.expected);
    }
  }
  // The file of a failed attempt stays as far as it was written.
  server_.on_get([&](auto&, auto& res) { answer_cut(res, body, body.size(), 100'000); });
  ASSERT_FALSE(download(good));
  EXPECT_EQ(read_file(temp_dir() / "client.zip"), body.substr(0, 100'000));
}

// Alone in its test: the bytes beyond the declared length stay on the connection, which the
// HTTP client may reuse for its next request.
TEST_F(DownloadArchive, MoreBytesThanDeclared) {
  const std::string body = pattern(200'000);
  // Declares 199,900 bytes and sends 200,000. The client reads only the declared length, so
  // 199,900 bytes arrive against the manifest's 200,000.
  server_.on_get([&](auto&, auto& res) { answer_cut(res, body, body.size() - 100, body.size()); });
  EXPECT_EQ(download(entry_for(body)).error(),
            "Archive size mismatch: expected 200000 bytes, got 199900 bytes");
}

TEST_F(DownloadArchive, RedirectLoopAndNoServer) {
  // Every answer redirects to the same path with "?again=1" appended, so the chain never reaches a
  // body and the client stops with its redirect error; the URL inside that error is not checked.
  server_.on_get([](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.path + "?again=1");
  });
  auto looped = download(entry_for("x"));
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().starts_with("HTTP request failed: error following redirect for url ("))
      << looped.error();

  // The server is destroyed at the end of this block, so nothing listens on its port and the
  // connection is refused. The error text then names the full archive URL with its hash query.
  int closed_port = 0;
  {
    ScriptedServer gone;
    closed_port = gone.port();
  }
  auto entry = entry_for("x");
  auto refused = download_archive(client_, fmt::format("http://127.0.0.1:{}/base", closed_port),
                                  entry, temp_dir(), events_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("HTTP request failed: error sending request for url "
                                         "(http://127.0.0.1:{}/base/client.zip?hash={})",
                                         closed_port, entry.hash));
}

// A body longer than the manifest's archive ends as soon as it passes the archive's size:
// nothing beyond that size is written, and the text is the size check's with the bytes
// received so far.
TEST_F(DownloadArchive, ABodyLongerThanTheArchiveEndsWhenItPassesTheSize) {
  // 100,001 bytes against a 100,000-byte entry: the one extra byte fails the size check, and the
  // count given is the bytes received, 100,001.
  const std::string body = pattern(100'001);
  server_.on_get([&](auto&, auto& res) { answer(res, body); });
  auto entry = entry_for(body.substr(0, 100'000));
  EXPECT_EQ(download(entry).error(),
            "Archive size mismatch: expected 100000 bytes, got 100001 bytes");

  // A body without end must be stopped by the check itself; the bounds on the reported count and
  // on the file size are checked below.
  server_.on_get([](auto&, auto& res) { answer_endless(res); });
  auto endless = download(entry);
  ASSERT_FALSE(endless);
  const std::string prefix = "Archive size mismatch: expected 100000 bytes, got ";
  ASSERT_TRUE(endless.error().starts_with(prefix)) << endless.error();
  const auto got = std::stoull(endless.error().substr(prefix.size()));
  EXPECT_GT(got, 100'000u);
  EXPECT_LE(got, 100'000u + 320u * 1024) << "one chunk at most past the size";
  EXPECT_LE(fs::file_size(temp_dir() / "client.zip"), 100'000u);
}

TEST_F(DownloadArchive, ABodyThatGoesSilentEndsTheAttempt) {
  const std::string body = pattern(200'000);
  // Sends half the body, then nothing until TearDown sets release_. kShortWaits' 200 ms stall
  // limit ends the attempt, and the 100,000 bytes already received stay in the file.
  server_.on_get([&](auto&, auto& res) { answer_stalled(res, body, 100'000, release_); });
  auto stored =
      download_archive(client_, base(), entry_for(body), temp_dir(), events_, kShortWaits);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Stream error: error decoding response body");
  EXPECT_EQ(read_file(temp_dir() / "client.zip"), body.substr(0, 100'000));
}

// A server that accepts and never answers, and one that sends a redirect's head but never its
// body: either way the attempt ends at the head limit, with the client's text.
TEST_F(DownloadArchive, AServerThatNeverSendsTheHeadEndsTheAttempt) {
  // One entry serves both servers. silent never replies; redirecting sends a 302 head whose 10
  // declared body bytes never come.
  const auto entry = entry_for("x");
  RawServer silent;
  RawServer redirecting("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 10\r\n\r\n");
  for (const RawServer* server : {&silent, &redirecting}) {
    auto stored =
        download_archive(client_, server->url("/base"), entry, temp_dir(), events_, kShortWaits);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(),
              fmt::format("HTTP request failed: error sending request for url ({}?hash={})",
                          server->url("/base/client.zip"), entry.hash));
    // Exactly one request head reached each server: the attempt does not retry by itself, and the
    // redirect is not followed.
    EXPECT_EQ(server->wait_for_heads(1), 1u);
  }
}

TEST_F(DownloadArchive, ANameThatIsNotAPlainFileNameIsRefusedBeforeAnythingIsSent) {
  server_.on_get([](auto&, auto& res) { answer(res, "x"); });
  for (std::string name :
       {std::string(""), std::string("."), std::string(".."), std::string("../escape.zip"),
        std::string("sub/client.zip"), std::string("/tmp/abs.zip"), std::string("nul\0.zip", 8)}) {
    SCOPED_TRACE(name);
    // Size and hash are irrelevant here, because the name is refused before any request is made.
    ArchiveEntry entry{name, 1, "9dd4e461268c8034f5c8564e155c67a6"};
    auto stored = download(entry);
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().starts_with("Archive name is not a plain file name: "))
        << stored.error();
  }
  // No request reached the server, and nothing was written beside the temporary directory.
  EXPECT_TRUE(server_.seen().empty());
  EXPECT_FALSE(fs::exists(dirs_.path() / "escape.zip"));
}

TEST_F(DownloadArchive, TheArchiveFileCannotBeCreated) {
  server_.on_get([](auto&, auto& res) { answer(res, "x"); });
  // Without the temporary directory the archive file cannot be opened, and the OS error text is
  // passed on.
  fs::remove_all(temp_dir());
  EXPECT_EQ(download(entry_for("x")).error(),
            "Failed to create temp file: No such file or directory (os error 2)");
}

TEST_F(DownloadArchive, ALaterAttemptStartsTheFileFromZero) {
  // A stale 500,000-byte file is truncated, not appended to or resumed: afterwards it holds
  // exactly the 1000-byte body.
  write_file(temp_dir() / "client.zip", pattern(500'000));
  const std::string body = pattern(1000);
  server_.on_get([&](auto&, auto& res) { answer(res, body); });
  ASSERT_TRUE(download(entry_for(body)));
  EXPECT_EQ(read_file(temp_dir() / "client.zip"), body);
}

// The sample content server's own fault modes, as acceptance tests use them.
TEST_F(DownloadArchive, TheContentServersFaultModes) {
  const std::string body = pattern(300'000);
  // The content server serves the files under "served", so "/base/client.zip" maps to this file.
  write_file(dirs_.path() / "served/base/client.zip", body);
  const auto entry = entry_for(body);
  struct Case {
    std::string fault;
    std::string expected;  // empty: success; ending in "(": a prefix
  };
  // "extra" yields 299,900 bytes that end cleanly, the same text as MoreBytesThanDeclared.
  // "no-length" and "status:206" still pass, because only size and hash decide.
  const Case cases[] = {
      {"truncate", "Stream error: error decoding response body"},
      {"extra", "Archive size mismatch: expected 300000 bytes, got 299900 bytes"},
      {"no-length", ""},
      {"status:206", ""},
      {"status:500", "HTTP 500 Internal Server Error"},
      {"redirect-loop", "HTTP request failed: error following redirect for url ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // A new server process per case, started with the fault under test, and a new client for it,
    // so each case starts with its own server and connections.
    launcher_test::ContentServer server(dirs_.path() / "served", {"--archive-fault", c.fault});
    auto stored =
        download_archive(make_client(), fmt::format("http://127.0.0.1:{}/base", server.port()),
                         entry, temp_dir(), events_);
    if (c.expected.empty()) {
      EXPECT_TRUE(stored) << stored.error();
    } else if (c.expected.ends_with("(")) {
      ASSERT_FALSE(stored);
      EXPECT_TRUE(stored.error().starts_with(c.expected)) << stored.error();
    } else {
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error(), c.expected);
    }
  }
}

// ---- fetch_manifest -------------------------------------------------------------------------

using FetchManifest = Engine;

// Version 7, one listed file, and the archive as an object with name, size and hash: the shape
// that the parse cases below break one way or another.
constexpr std::string_view kManifestText =
    R"({"version": 7, "files": {"a.txt": {"size": 1, "hash": "0cc175b9c0f1b6a831c399e269772661"}},
        "archive": {"name": "client.zip", "size": 10, "hash": "abc"}})";

// The manifest URL is the base plus "/manifest.json" with no normalising, so a base ending in "/"
// gives a double slash. The request carries Cache-Control: no-store.
TEST_F(FetchManifest, AsksWithNoStoreAndReadsTheManifest) {
  server_.on_get([](auto&, auto& res) { answer(res, std::string(kManifestText)); });
  auto manifest = fetch_manifest(client_, base());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, 7u);
  EXPECT_EQ(manifest->files.at("a.txt").size, 1u);
  EXPECT_EQ(manifest->archive.name, "client.zip");

  // A base ending in "/" is used as configured.
  ASSERT_TRUE(fetch_manifest(client_, base() + "/"));
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/base/manifest.json");
  EXPECT_EQ(seen[1].path, "/base//manifest.json");
  auto cache = seen[0].headers.find("Cache-Control");
  ASSERT_NE(cache, seen[0].headers.end());
  EXPECT_EQ(cache->second, "no-store");
}

// Both non-success statuses give the status text, even when the body is a valid manifest, as the
// 404 case shows. Everything that reaches parsing but is not a complete manifest gives the single
// parse text. That covers an empty body, a leading byte-order mark, an HTML page and a manifest
// missing its archive.
TEST_F(FetchManifest, FailureTexts) {
  const std::string parse = "Failed to parse manifest: error decoding response body";
  struct Case {
    std::string label;
    ScriptedServer::Handler handler;
    std::string expected;
  };
  const Case cases[] = {
      {"404", [](auto&, auto& res) { answer(res, std::string(kManifestText), 404); },
       "Manifest fetch failed with status: 404 Not Found"},
      {"304", [](auto&, auto& res) { res.status = 304; },
       "Manifest fetch failed with status: 304 Not Modified"},
      {"empty body", [](auto&, auto& res) { answer(res, ""); }, parse},
      {"byte-order mark",
       [](auto&, auto& res) { answer(res, "\xef\xbb\xbf" + std::string(kManifestText)); }, parse},
      {"HTML page", [](auto&, auto& res) { answer(res, "<html>maintenance</html>"); }, parse},
      {"no archive", [](auto&, auto& res) { answer(res, R"({"version": 1, "files": {}})"); },
       parse},
      {"body cut short",
       [](auto&, auto& res) {
         // Declares the whole text and closes after 20 bytes; the cut surfaces as the parse error,
         // not as a stream error.
         std::string text(kManifestText);
         answer_cut(res, text, text.size(), 20);
       },
       parse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.on_get(c.handler);
    auto manifest = fetch_manifest(client_, base());
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), c.expected);
  }
}

TEST_F(FetchManifest, AServerThatSendsNoHeadIsGivenUpOnAtTheBound) {
  // A local flag, captured by value, lets the handler block for up to 10 seconds until the fetch
  // has given up.
  auto release = std::make_shared<std::atomic<bool>>(false);
  server_.on_get([release](auto&, auto& res) {
    launcher_test::wait_until([&] { return release->load(); }, std::chrono::seconds(10));
    answer(res, std::string(kManifestText));
  });
  // head_timeout of 200 ms ends the request long before the handler answers. Setting the flag
  // right after lets the handler return, so the server can stop.
  auto manifest = fetch_manifest(client_, base(), kShortWaits);
  *release = true;
  ASSERT_FALSE(manifest);
  // A missing head gives "Failed to fetch manifest" with the URL, not the parse text.
  EXPECT_EQ(manifest.error(), fmt::format("Failed to fetch manifest: error sending request for url "
                                          "({}/manifest.json)",
                                          base()));
}

TEST_F(FetchManifest, ABodyThatGoesSilentOrNeverEndsIsNotAManifest) {
  const std::string text(kManifestText);
  struct Case {
    std::string label;
    ScriptedServer::Handler handler;
  };
  // A body that stalls after 20 bytes, a body without end, and a declared length one past
  // kManifestMaxBytes with nothing sent all end in the same parse error.
  const Case cases[] = {
      {"silent after 20 bytes", [&](auto&, auto& res) { answer_stalled(res, text, 20, release_); }},
      {"endless", [](auto&, auto& res) { answer_endless(res); }},
      {"declares more than the bound",
       [](auto&, auto& res) { answer_cut(res, "", kManifestMaxBytes + 1, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.on_get(c.handler);
    auto manifest = fetch_manifest(client_, base(), kShortWaits);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), "Failed to parse manifest: error decoding response body");
  }
}

// ---- run_download ---------------------------------------------------------------------------

// A client folder packed by the sample content tool: its archive bytes and manifest.
struct Packed {
  std::string archive;
  Manifest manifest;
};

// Rebuilds work from nothing: writes each file under work/src, runs the content tool's build into
// work/out, and reads back client.zip and manifest.json. EXPECT is used because ASSERT cannot
// appear in a function returning a value.
Packed pack(const fs::path& work, const std::map<std::string, std::string>& files) {
  fs::remove_all(work);
  for (const auto& [path, content] : files)
    write_file(work / "src" / path, content);
  EXPECT_TRUE(
      launcher_test::run_content_tool({"build", (work / "src").string(), (work / "out").string()}));
  auto manifest = read_manifest_text(read_file(work / "out" / "manifest.json"));
  EXPECT_TRUE(manifest) << manifest.error();
  return {read_file(work / "out" / "client.zip"), *manifest};
}

class DownloadRun : public Engine {
 protected:
  // Scans the install directory afresh on every call, so a run sees what earlier steps left there.
  // It uses the engine's default waits.
  DownloadOutcome run(const Manifest& manifest, bool client_running = false) {
    return run_download(events_, base(), install_dir(), manifest, client_,
                        read_local_files(install_dir()), client_running);
  }
  // Every GET, whatever its path, gets the archive, because the manifest is handed to run_download
  // directly and never fetched.
  void serve(const std::string& archive) {
    server_.on_get([archive](auto&, auto& res) { answer(res, archive); });
  }
  const std::map<std::string, std::string> files_ = {
      {"varno", "#!/bin/sh\n"}, {"data/a.dat", pattern(90'000)}, {"data/b.dat", "b"}};
};

TEST_F(DownloadRun, UpToDateTouchesNothing) {
  // Removed first, to show that an up-to-date run does not create it.
  fs::remove_all(temp_dir());
  Manifest empty;  // no files: up to date even with nothing installed
  auto outcome = run(empty);
  EXPECT_TRUE(std::holds_alternative<UpToDate>(outcome));
  auto events = events_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "download-progress");
  // An up-to-date run still reports progress once, at 0 of 0, and completes with 0 files.
  EXPECT_EQ(events[0].text, R"({"received":0,"total":0,"speed":0.0})");
  EXPECT_EQ(events[1].name, "download-complete");
  EXPECT_EQ(events[1].text, R"({"success":true,"errors":[],"files_downloaded":0})");
  EXPECT_FALSE(fs::exists(temp_dir()));
  EXPECT_TRUE(server_.seen().empty());

  // Listed files present with equal hashes: up to date, whatever the sizes and extra files.
  auto packed = pack(dirs_.path() / "pack", files_);
  for (const auto& [path, content] : files_)
    write_file(install_dir() / path, content);
  write_file(install_dir() / "extra.txt", "mine");
  // The content is still "b", whose hash matches, so a wrong size alone does not make the file
  // stale.
  packed.manifest.files.at("data/b.dat").size = 999;
  EXPECT_TRUE(std::holds_alternative<UpToDate>(run(packed.manifest)));
  EXPECT_TRUE(fs::exists(install_dir() / "extra.txt"));
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(DownloadRun, InstallsVerifiesAndRemovesTheTemporaryDirectory) {
  auto packed = pack(dirs_.path() / "pack", files_);
  serve(packed.archive);
  // An archive left in temp by an earlier run goes with the whole directory at the end.
  write_file(temp_dir() / "old-staged.zip", "left by an earlier run");
  auto outcome = run(packed.manifest);
  auto* completed = std::get_if<Completed>(&outcome);
  ASSERT_NE(completed, nullptr);
  EXPECT_TRUE(completed->record.success);
  // files_downloaded counts the manifest's files, 3 here, not bytes or requests.
  EXPECT_EQ(completed->record.files_downloaded, 3u);
  for (const auto& [path, content] : files_)
    EXPECT_EQ(read_file(install_dir() / path), content) << path;
  EXPECT_FALSE(fs::exists(temp_dir()));
  auto completes = events_->events();
  ASSERT_EQ(completes.back().name, "download-complete");
  EXPECT_EQ(completes.back().text, R"({"success":true,"errors":[],"files_downloaded":3})");
  EXPECT_EQ(events_->payloads("download-complete").size(), 1u);
}

TEST_F(DownloadRun, FourFailedAttemptsReportTheLastError) {
  auto packed = pack(dirs_.path() / "pack", files_);
  // Every archive request fails with 503, so all four attempts fail. Only the last error is kept,
  // prefixed with its attempt number, and the temporary directory is removed anyway.
  server_.on_get([](auto&, auto& res) { answer(res, "busy", 503); });
  auto outcome = run(packed.manifest);
  auto* failed = std::get_if<Failed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->record.errors,
            std::vector<std::string>{"Attempt 4: HTTP 503 Service Unavailable"});
  // Four archive requests: the run makes exactly four attempts.
  EXPECT_EQ(archive_requests().size(), 4u);
  EXPECT_FALSE(fs::exists(temp_dir()));
  auto completes = events_->payloads("download-complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(
      completes[0],
      nlohmann::json::parse(
          R"({"success":false,"errors":["Attempt 4: HTTP 503 Service Unavailable"],"files_downloaded":0})"));

  // A fourth attempt that fails in unpacking reports that, without an attempt number.
  events_->clear();
  const std::string not_a_zip = pattern(5000);
  Manifest manifest = packed.manifest;
  // The non-zip bytes get their true size and hash, so the fourth download passes its checks and
  // the failure comes from unpacking.
  manifest.archive = entry_for(not_a_zip);
  // Atomic because the handler runs on the server's thread while the test thread waits.
  std::atomic<int> requests{0};
  server_.on_get([&](auto&, auto& res) {
    if (++requests < 4)
      answer(res, "busy", 503);
    else
      answer(res, not_a_zip);
  });
  outcome = run(manifest);
  failed = std::get_if<Failed>(&outcome);
  ASSERT_NE(failed, nullptr);
  ASSERT_EQ(failed->record.errors.size(), 1u);
  EXPECT_TRUE(failed->record.errors[0].starts_with("Extraction failed: Invalid zip archive: "))
      << failed->record.errors[0];
}

TEST_F(DownloadRun, AnAttemptWhoseBodyGoesSilentIsFollowedByTheNext) {
  auto packed = pack(dirs_.path() / "pack", files_);
  std::atomic<int> requests{0};
  server_.on_get([&](auto&, auto& res) {
    // The first attempt stalls at half the archive and is cut by the 200 ms stall limit; the
    // second gets the whole archive.
    if (++requests == 1)
      answer_stalled(res, packed.archive, packed.archive.size() / 2, release_);
    else
      answer(res, packed.archive);
  });
  auto outcome = run_download(events_, base(), install_dir(), packed.manifest, client_,
                              read_local_files(install_dir()), false, kShortWaits);
  ASSERT_TRUE(std::holds_alternative<Completed>(outcome));
  EXPECT_EQ(archive_requests().size(), 2u);
  for (const auto& [path, content] : files_)
    EXPECT_EQ(read_file(install_dir() / path), content) << path;
}

// A server that never answers costs an attempt its head limit, no more: the next attempt
// follows, and when every attempt meets it the run fails with the client's text.
TEST_F(DownloadRun, AnAttemptWhoseServerNeverAnswersIsFollowedByTheNext) {
  auto packed = pack(dirs_.path() / "pack", files_);
  RawServer silent;
  // Each of the four attempts waits out the 200 ms head limit on the silent server. The error is
  // the client's send error with the attempt number.
  auto outcome = run_download(events_, silent.url("/base"), install_dir(), packed.manifest, client_,
                              read_local_files(install_dir()), false, kShortWaits);
  auto* failed = std::get_if<Failed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->record.errors,
            std::vector<std::string>{fmt::format(
                "Attempt 4: HTTP request failed: error sending request for url ({}?hash={})",
                silent.url("/base/client.zip"), packed.manifest.archive.hash)});
  // Four heads, one per attempt, none repeated within an attempt.
  EXPECT_EQ(silent.wait_for_heads(4), 4u);

  // The first attempt led to the silent server, the second is answered.
  std::atomic<int> requests{0};
  server_.on_get([&](auto&, auto& res) {
    if (++requests == 1)
      res.set_redirect(silent.url("/never"));
    else
      answer(res, packed.archive);
  });
  outcome = run_download(events_, base(), install_dir(), packed.manifest, client_,
                         read_local_files(install_dir()), false, kShortWaits);
  ASSERT_TRUE(std::holds_alternative<Completed>(outcome));
  EXPECT_EQ(archive_requests().size(), 2u);
  EXPECT_EQ(silent.wait_for_heads(5), 5u);
  for (const auto& [path, content] : files_)
    EXPECT_EQ(read_file(install_dir() / path), content) << path;
}

// Nothing waits on a named pipe: standing where the archive goes it fails the attempt at
// once, standing where an unpacked file goes it fails the unpacking, and the scan and the
// clean-up leave it alone.
TEST_F(DownloadRun, NamedPipesFailAtOnceAndAreLeftAlone) {
  auto packed = pack(dirs_.path() / "pack", files_);
  serve(packed.archive);
  // The pipe stands where the archive goes; with no reader on it, the open fails with ENXIO's
  // text.
  ASSERT_EQ(::mkfifo((temp_dir() / "client.zip").c_str(), 0644), 0);
  EXPECT_EQ(download(packed.manifest.archive).error(),
            "Failed to create temp file: No such device or address (os error 6)");
  fs::remove(temp_dir() / "client.zip");

  fs::create_directories(install_dir() / "data");
  for (const char* pipe : {"data/b.dat", "unlisted.pipe"})
    ASSERT_EQ(::mkfifo((install_dir() / pipe).c_str(), 0644), 0);
  // The scan lists no pipes, so data/b.dat counts as missing and the run downloads.
  // clean_orphaned_files with an empty listing removes neither pipe.
  EXPECT_TRUE(read_local_files(install_dir()).empty());
  EXPECT_TRUE(clean_orphaned_files(install_dir(), {}).empty());
  auto outcome = run(packed.manifest);
  auto* failed = std::get_if<Failed>(&outcome);
  ASSERT_NE(failed, nullptr);
  // Unpacking data/b.dat meets the pipe and fails with the same ENXIO text.
  EXPECT_EQ(
      failed->record.errors,
      std::vector<std::string>{
          "Extraction failed: Failed to create file: No such device or address (os error 6)"});
  for (const char* pipe : {"data/b.dat", "unlisted.pipe"})
    EXPECT_TRUE(fs::is_fifo(install_dir() / pipe)) << pipe;
}

TEST_F(DownloadRun, VerificationNamesTheCountAndFiveProblems) {
  std::map<std::string, std::string> files;
  // Eight files, f0.txt to f7.txt, holding "file 0" to "file 7".
  for (int i = 0; i < 8; ++i)
    files[fmt::format("f{}.txt", i)] = fmt::format("file {}", i);
  auto packed = pack(dirs_.path() / "pack", files);
  serve(packed.archive);
  std::set<std::string> expected;
  for (int i = 0; i < 6; ++i) {
    auto& entry = packed.manifest.files.at(fmt::format("f{}.txt", i));
    // A hash of 32 hex digits made from i, which "{:032x}" pads with zeros; for i = 5 that is 31
    // zeros and a 5.
    const std::string wrong = fmt::format("{:032x}", i);
    expected.insert(fmt::format("f{}.txt: expected {}, got {}", i, wrong, entry.hash));
    entry.hash = wrong;
  }
  // Listed but not in the archive, so it is missing after unpacking. The six wrong hashes plus
  // this one make the 7 of the text.
  packed.manifest.files["missing.txt"] = ManifestEntry{1, "00000000000000000000000000000000"};
  expected.insert("missing.txt: missing after extraction");

  auto outcome = run(packed.manifest);
  auto* failed = std::get_if<Failed>(&outcome);
  ASSERT_NE(failed, nullptr);
  ASSERT_EQ(failed->record.errors.size(), 1u);
  const std::string& text = failed->record.errors[0];
  // Only five of the seven problems are spelled out, in no order the test relies on, so they are
  // compared as a set.
  const std::string prefix = "Post-extraction verification failed (7 files): ";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  std::set<std::string> listed;
  std::string rest = text.substr(prefix.size());
  // Splits on "; ". at moves past each separator and becomes npos after the last piece, whose
  // substr with npos length takes the rest.
  for (std::size_t at = 0; at != std::string::npos;) {
    auto next = rest.find("; ", at);
    listed.insert(rest.substr(at, next == std::string::npos ? next : next - at));
    at = next == std::string::npos ? next : next + 2;
  }
  EXPECT_EQ(listed.size(), 5u) << text;
  for (const auto& problem : listed)
    EXPECT_TRUE(expected.contains(problem)) << problem;
  EXPECT_EQ(archive_requests().size(), 4u);                  // each attempt downloads anew
  EXPECT_EQ(read_file(install_dir() / "f7.txt"), "file 7");  // unpacked files stay
}

TEST_F(DownloadRun, ARunningClientStagesTheProvedArchive) {
  auto packed = pack(dirs_.path() / "pack", files_);
  serve(packed.archive);
  // With the game running, the archive is downloaded and checked but not unpacked. The outcome
  // names the archive in temp, the temp directory and the manifest. The install directory is never
  // created, and no download-complete is sent.
  auto outcome = run(packed.manifest, /*client_running=*/true);
  auto* staged = std::get_if<Staged>(&outcome);
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(staged->update.archive_path, temp_dir() / "client.zip");
  EXPECT_EQ(staged->update.temp_dir, temp_dir());
  EXPECT_EQ(staged->update.manifest, packed.manifest);
  EXPECT_EQ(read_file(temp_dir() / "client.zip"), packed.archive);
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_TRUE(events_->payloads("download-complete").empty());

  // With the client running and every download failing, the run fails like any other.
  server_.on_get([](auto&, auto& res) { answer(res, "", 500); });
  EXPECT_TRUE(std::holds_alternative<Failed>(run(packed.manifest, true)));
}

// The temporary directory's name is the launcher's own: whatever stands there instead is
// replaced, and a link's target is never written to or removed.
TEST_F(DownloadRun, ANonDirectoryAtTheTemporaryPathIsReplaced) {
  auto packed = pack(dirs_.path() / "pack", files_);
  serve(packed.archive);
  const fs::path elsewhere = dirs_.path() / "elsewhere";
  // Each case puts another kind of non-directory at temp: a regular file, a FIFO, a dangling link,
  // and links to a file and to a directory under elsewhere.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"regular file", [&] { write_file(temp_dir(), "a file where the directory goes"); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(temp_dir().c_str(), 0644), 0); }},
      {"dangling link", [&] { fs::create_symlink(elsewhere / "gone", temp_dir()); }},
      {"link to a file", [&] { fs::create_symlink(elsewhere / "file", temp_dir()); }},
      {"link to a directory", [&] { fs::create_directory_symlink(elsewhere, temp_dir()); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    // Every case starts from scratch: no install, nothing at temp, and elsewhere holding just its
    // one file.
    fs::remove_all(install_dir());
    fs::remove_all(temp_dir());
    fs::remove_all(elsewhere);
    write_file(elsewhere / "file", "not the launcher's");
    events_->clear();
    make();
    auto outcome = run(packed.manifest);
    // A failed outcome prints its first error; the message assumes the outcome is Failed whenever
    // it is not Completed.
    ASSERT_TRUE(std::holds_alternative<Completed>(outcome))
        << std::get<Failed>(outcome).record.errors.at(0);
    for (const auto& [path, content] : files_)
      EXPECT_EQ(read_file(install_dir() / path), content) << path;
    // symlink_status does not follow links, so a link left at temp, even a dangling one, would
    // still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_dir())));
    // The link targets were neither written nor emptied, and elsewhere gained no entry.
    EXPECT_EQ(read_file(elsewhere / "file"), "not the launcher's");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  }
}

// Only the temporary directory itself is replaced: an ancestor in the way fails the run at once,
// and the text names it.
TEST_F(DownloadRun, TheTemporaryDirectoryCannotBeCreated) {
  auto packed = pack(dirs_.path() / "pack", files_);
  serve(packed.archive);
  const fs::path blocked = dirs_.path() / "blocked";
  write_file(blocked, "a file where a directory goes");
  // The install directory lies under a regular file, so its sibling temp directory, blocked/temp,
  // cannot be made. The local listing is passed empty instead of scanned.
  auto outcome = run_download(events_, base(), blocked / "varno", packed.manifest, client_, {},
                              /*client_running=*/false);
  auto* failed = std::get_if<Failed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(
      failed->record.errors,
      std::vector<std::string>{fmt::format(
          "Failed to create temp directory: {}: File exists (os error 17)", blocked.string())});
  EXPECT_EQ(read_file(blocked), "a file where a directory goes");
  // The run stops before any request but still sends one download-complete.
  EXPECT_TRUE(server_.seen().empty());
  EXPECT_EQ(events_->payloads("download-complete").size(), 1u);
}

// ---- apply_staged_update --------------------------------------------------------------------

using ApplyStaged = DownloadRun;

TEST_F(ApplyStaged, CleansUpUnpacksVerifiesAndTidiesByOutcome) {
  auto packed = pack(dirs_.path() / "pack", files_);
  // Writes the packed archive to temp/client.zip and describes it as a staged update with the
  // given manifest; each step below stages anew.
  auto stage = [&](Manifest manifest) {
    write_file(temp_dir() / "client.zip", packed.archive);
    return StagedUpdate{temp_dir() / "client.zip", std::move(manifest), temp_dir()};
  };

  // The staged archive is gone or is no longer the manifest's: nothing is removed or
  // unpacked.
  write_file(install_dir() / "orphan.txt", "not listed");
  const std::string other = pattern(packed.archive.size());
  // Three ways the staged file can differ from the manifest's archive: missing, one byte longer,
  // or the same length with other bytes.
  const std::pair<std::optional<std::string>, std::string> replaced[] = {
      {std::nullopt, "Failed to open zip: No such file or directory (os error 2)"},
      {packed.archive + "x", fmt::format("Archive size mismatch: expected {} bytes, got {} bytes",
                                         packed.archive.size(), packed.archive.size() + 1)},
      {other, fmt::format("Archive hash mismatch: expected {}, got {}",
                          packed.manifest.archive.hash, entry_for(other).hash)},
  };
  for (const auto& [bytes, error] : replaced) {
    SCOPED_TRACE(error);
    auto update = stage(packed.manifest);
    // The archive is removed and, except in the first case, written again with other bytes.
    fs::remove(update.archive_path);
    if (bytes)
      write_file(update.archive_path, *bytes);
    auto record = apply_staged_update(events_, update, install_dir());
    EXPECT_EQ(record.errors, std::vector<std::string>{"Extraction failed: " + error});
    // A failed archive check leaves the orphan, unpacks nothing and keeps temp, so the archive
    // check comes before any clean-up.
    EXPECT_EQ(read_file(install_dir() / "orphan.txt"), "not listed");
    EXPECT_FALSE(fs::exists(install_dir() / "varno"));
    EXPECT_TRUE(fs::is_directory(temp_dir()));
  }
  // Cleared so that the counts below cover only the three applies that follow.
  events_->clear();

  // A good archive: the orphan goes before the unpacking.
  auto record = apply_staged_update(events_, stage(packed.manifest), install_dir());
  EXPECT_TRUE(record.success);
  EXPECT_FALSE(fs::exists(install_dir() / "orphan.txt"));

  // A hash in upper case never matches: the archive is deleted, the temporary directory stays.
  Manifest upper = packed.manifest;
  // Only data/b.dat gets an upper-case hash, so exactly one file fails verification, hence "1
  // files". The text shows the altered hash against the computed one.
  auto& entry = upper.files.at("data/b.dat");
  for (auto& ch : entry.hash)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  record = apply_staged_update(events_, stage(upper), install_dir());
  EXPECT_EQ(record.errors,
            std::vector<std::string>{fmt::format(
                "Post-extraction verification failed (1 files): data/b.dat: expected {}, got {}",
                entry.hash, packed.manifest.files.at("data/b.dat").hash)});
  EXPECT_FALSE(fs::exists(temp_dir() / "client.zip"));
  EXPECT_TRUE(fs::is_directory(temp_dir()));

  // Success removes the temporary directory.
  record = apply_staged_update(events_, stage(packed.manifest), install_dir());
  // The record equals a success with no errors and 3 files, and temp is gone.
  EXPECT_EQ(record, (DownloadComplete{true, {}, 3}));
  EXPECT_FALSE(fs::exists(temp_dir()));
  for (const auto& [path, content] : files_)
    EXPECT_EQ(read_file(install_dir() / path), content) << path;

  // One event per run, each carrying the returned record.
  auto completes = events_->payloads("download-complete");
  // Three events, one per apply after the clear: success, the upper-case failure, then success.
  // Applying sends no progress.
  ASSERT_EQ(completes.size(), 3u);
  EXPECT_EQ(completes[1]["success"], false);
  EXPECT_EQ(completes[1]["files_downloaded"], 0);
  EXPECT_EQ(completes[2],
            nlohmann::json::parse(R"({"success":true,"errors":[],"files_downloaded":3})"));
  EXPECT_TRUE(events_->payloads("download-progress").empty());
}

TEST(TempDir, BesideTheInstallDirectory) {
  // The temporary directory is the install directory's sibling named temp. The parent of "/" is
  // "/" itself, so "/" gives "/temp".
  EXPECT_EQ(temp_dir_for("/data/Quillan/varno"), fs::path("/data/Quillan/temp"));
  EXPECT_EQ(temp_dir_for("/"), fs::path("/temp"));
}

}  // namespace
