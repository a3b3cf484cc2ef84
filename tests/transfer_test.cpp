// The body pump and its stages: the progress rule on a fake clock, the digest, and the pump
// over real responses from a server on 127.0.0.1 into real files (and /dev/full).
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.h"
#include "support/engine_http.h"
#include "support/file_tree.h"
#include "transfer/pump.h"
#include "transfer/stages.h"

namespace {

using namespace launcher_lib::transfer;
using launcher_test::answer;
using launcher_test::answer_chunked;
using launcher_test::answer_cut;
using launcher_test::ScriptedServer;
using launcher_test::TempDir;
using std::chrono::milliseconds;

// One progress report as the test sees it: bytes received in total, bytes since the previous
// report, and speed.
struct Seen {
  std::uint64_t received;
  std::uint64_t since_last;
  double speed;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "{" << s.received << ", " << s.since_last << ", " << s.speed << "}";
}

TEST(ProgressRule, ReportsPastTheStepOrAtTheTotalExactly) {
  struct Case {
    std::string label;
    std::uint64_t total;
    std::uint64_t step;
    std::vector<std::size_t> chunks;
    milliseconds tick;  // the clock's advance before each chunk
    std::vector<Seen> expected;
  };
  // The step is exclusive: a report comes once the bytes since the last report exceed it, or when
  // the received count equals the total exactly. Speed works out as received bytes over the time
  // since the clock's start, and 0 when no time has passed. For the first case, 65,536 > 65,535
  // over 500 ms gives 131,072 B/s. In the last case it gives 3/1, 8/2 and 16/3.
  const Case cases[] = {
      {"one chunk of 65536: past the step",
       70'000,
       0xffff,
       {65'536},
       milliseconds(500),
       {{65'536, 65'536, 131'072.0}}},
      {"65535 bytes short of the total: no report",
       70'000,
       0xffff,
       {65'535},
       milliseconds(500),
       {}},
      {"the step is 0xffff, not 0x10000",
       200'000,
       0xffff,
       {65'535, 1, 65'535, 1},
       milliseconds(0),
       {{65'536, 65'536, 0.0}, {131'072, 65'536, 0.0}}},
      {"the total reached exactly",
       1000,
       0xffff,
       {400, 600},
       milliseconds(250),
       {{1000, 1000, 2000.0}}},
      {"a body past the total is not reported at it",
       1000,
       0xffff,
       {600, 600},
       milliseconds(1),
       {}},
      {"small chunks, then the total",
       150'000,
       0xffff,
       std::vector<std::size_t>(150, 1000),
       milliseconds(0),
       {{66'000, 66'000, 0.0}, {132'000, 66'000, 0.0}, {150'000, 18'000, 0.0}}},
      {"step 0: every chunk",
       0,
       0,
       {3, 5, 8},
       milliseconds(1000),
       {{3, 3, 3.0}, {8, 5, 4.0}, {16, 8, 16.0 / 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The fake clock starts at the epoch and moves only by `tick` before each chunk, so every
    // speed in the cases is exact.
    auto now = std::chrono::steady_clock::time_point{};
    std::vector<Seen> seen;
    Progress progress(
        c.total, c.step,
        [&](const ProgressReport& r) {
          EXPECT_EQ(r.total, c.total);
          seen.push_back({r.received, r.since_last, r.speed});
        },
        [&] { return now; });
    for (std::size_t size : c.chunks) {
      now += c.tick;
      // The rule never refuses a chunk, not even past the total; it only reports.
      ASSERT_TRUE(progress.take(std::string(size, 'x')));
    }
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(Md5Digest, DigestsTheChunksAsOneTextAndStartsAfreshAfterEach) {
  // One digest serves every case in turn, as the scan uses it.
  Md5Digest digest;
  // The one-piece and three-piece "abc" cases expect the same value, so the chunks are digested as
  // one text. The empty case after them gives the empty digest again, which shows that `hex()`
  // starts the digest afresh.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "d41d8cd98f00b204e9800998ecf8427e"},
      {{"abc"}, "900150983cd24fb0d6963f7d28e17f72"},
      {{"a", "b", "c"}, "900150983cd24fb0d6963f7d28e17f72"},
      {{}, "d41d8cd98f00b204e9800998ecf8427e"},
  };
  for (const auto& [chunks, expected] : cases) {
    for (const auto& chunk : chunks)
      ASSERT_TRUE(digest.take(chunk));
    EXPECT_EQ(digest.hex(), expected);
  }
  // A text dropped half-way leaves nothing behind.
  ASSERT_TRUE(digest.take("half a file"));
  // `restart` drops the half-taken text, so the next digest covers only "abc".
  digest.restart();
  ASSERT_TRUE(digest.take("abc"));
  EXPECT_EQ(digest.hex(), "900150983cd24fb0d6963f7d28e17f72");
}

// Records what reaches it, so that a test sees where the pump stopped.
class Recorder final : public Stage {
 public:
  // Accepts every chunk and keeps it, so `taken` is exactly what the pump passed on this far.
  std::expected<void, std::string> take(std::string_view chunk) override {
    taken.append(chunk);
    return {};
  }
  std::string taken;
};

class Pump : public ::testing::Test {
 protected:
  launcher_lib::http::Response get() {
    // A failed request throws, so the test fails with the client's error text instead of pumping
    // nothing.
    auto response = client_->get(server_.url("/body"));
    if (!response)
      throw std::runtime_error(response.error());
    return std::move(*response);
  }
  static FileSink sink_to(const std::filesystem::path& path, Stage* alongside = nullptr) {
    // O_TRUNC lets each case reuse one path without reading back an earlier case's bytes.
    auto file = launcher_lib::os::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!file)
      throw std::runtime_error(path.string());
    // These prefixes begin a failure's text, as in "Write error: No space left on device (os error
    // 28)" below.
    return FileSink(std::move(*file), {.write = "Write error: ", .close = "Flush error: "},
                    alongside);
  }

  ScriptedServer server_;
  TempDir dir_;
  std::expected<launcher_lib::http::Client, std::string> client_ =
      launcher_lib::http::Client::create();
};

TEST_F(Pump, EveryStageTakesEveryChunkInOrder) {
  // The pattern i * 31 % 251 makes neighbouring bytes differ, so a chunk that is dropped, repeated
  // or reordered changes the file and the digest.
  std::string body(300'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>(i * 31 % 251);
  server_.on_get([&](auto&, auto& res) { answer_chunked(res, body, 7000); });

  // The digest after the sink, or alongside it (taking each chunk while it is written).
  for (const bool alongside : {false, true}) {
    SCOPED_TRACE(alongside ? "alongside" : "after");
    // The bound equals the body length, so it never refuses here.
    SizeBound bound(body.size(), [](std::uint64_t) { return std::string("too long"); });
    Md5Digest digest;
    FileSink sink = sink_to(dir_.path() / "stored", alongside ? &digest : nullptr);
    Recorder after;
    auto response = get();
    // Alongside, the digest is given to the sink instead of the pump's list, and it must still see
    // every byte in order.
    auto pumped = alongside ? pump(response, {&bound, &sink, &after})
                            : pump(response, {&bound, &sink, &digest, &after});
    ASSERT_TRUE(pumped) << pumped.error().text;
    EXPECT_EQ(*pumped, body.size());
    // The sink is closed before the file is read back, because bytes it still holds may not be on
    // disk until then.
    ASSERT_TRUE(sink.close());
    EXPECT_EQ(after.taken, body);
    EXPECT_EQ(launcher_test::read_file(dir_.path() / "stored"), body);

    Md5Digest whole;
    ASSERT_TRUE(whole.take(body));
    EXPECT_EQ(digest.hex(), whole.hex());
  }
}

// Refuses every chunk.
class Refuser final : public Stage {
 public:
  std::expected<void, std::string> take(std::string_view) override {
    return std::unexpected(std::string("refused alongside"));
  }
};

TEST_F(Pump, TheFirstFailureEndsItAndNamesItsSource) {
  const std::string body(100'000, 'b');
  struct Case {
    std::string label;
    ScriptedServer::Handler handler;
    std::uint64_t bound;
    std::filesystem::path file;
    PumpFailure::Source source;
    std::string text;
    std::size_t through;  // the most bytes that may reach the stage after the failing one
    Stage* alongside = nullptr;
  };
  const std::filesystem::path stored = dir_.path() / "stored";
  Md5Digest digest;
  Refuser refuser;
  const Case cases[] = {
      {"the body is cut", [&](auto&, auto& res) { answer_cut(res, body, body.size(), 40'000); },
       body.size(), stored, PumpFailure::Source::body, "error decoding response body", 40'000},
      {"the bound refuses the chunk that passes it", [&](auto&, auto& res) { answer(res, body); },
       50'000, stored, PumpFailure::Source::stage, "too long", 50'000},
      {"the disk is full", [&](auto&, auto& res) { answer(res, body); }, body.size(), "/dev/full",
       PumpFailure::Source::stage, "Write error: No space left on device (os error 28)", 0},
      {"the disk is full while a digest runs alongside",
       [&](auto&, auto& res) { answer(res, body); }, body.size(), "/dev/full",
       PumpFailure::Source::stage, "Write error: No space left on device (os error 28)", 0,
       &digest},
      // The refused chunk was written meanwhile; it reaches no later stage.
      {"the stage alongside refuses", [&](auto&, auto& res) { answer(res, body); }, body.size(),
       dir_.path() / "written", PumpFailure::Source::stage, "refused alongside", 0, &refuser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.on_get(c.handler);
    std::uint64_t refused_at = 0;
    // `refused_at` stays 0 unless the bound refuses, and the check below runs only in that case.
    SizeBound bound(c.bound, [&](std::uint64_t got) {
      refused_at = got;
      return std::string("too long");
    });
    FileSink sink = sink_to(c.file, c.alongside);
    Recorder after;
    auto response = get();
    auto pumped = pump(response, {&bound, &sink, &after});
    ASSERT_FALSE(pumped);
    EXPECT_EQ(pumped.error().source, c.source);
    EXPECT_EQ(pumped.error().text, c.text);
    // Whatever reached the last stage must be a prefix of the body: stages never reorder or invent
    // bytes.
    EXPECT_EQ(after.taken, body.substr(0, after.taken.size()));
    if (c.source == PumpFailure::Source::body) {
      EXPECT_EQ(after.taken.size(), c.through);
    } else {
      // For a stage failure `through` is only an upper limit, because how the body is cut into
      // chunks is up to the client.
      EXPECT_LE(after.taken.size(), c.through) << "a refused chunk reaches no later stage";
    }
    if (refused_at != 0) {
      EXPECT_GT(refused_at, c.bound);
    }
    // Only the cases that write to `stored` are read back; /dev/full and the `written` file are
    // not compared.
    if (c.file == stored) {
      EXPECT_EQ(launcher_test::read_file(stored), after.taken) << "the file holds what passed";
    }
  }
}

}  // namespace
