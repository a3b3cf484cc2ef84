// The command dispatcher: argument rules, `get_config` answered at once, unknown names, and
// commands run as tasks that answer once.
#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/args.h"
#include "commands/config.h"
#include "commands/task.h"
#include "dispatcher.h"
#include "support/answer.h"

namespace args = launcher_lib::commands::args;
namespace commands = launcher_lib::commands;
using launcher_lib::CommandRequest;
using launcher_lib::RawBytes;
using launcher_test::AnswerSlot;
using launcher_test::make_request;
using nlohmann::json;

namespace {

// Builds a request with no answer slot, for readers that look only at the name and the arguments.
CommandRequest request_with(std::string name, std::variant<json, RawBytes> payload) {
  CommandRequest request;
  request.name = std::move(name);
  request.args = std::move(payload);
  return request;
}

// The expected text names the argument twice: once in the prefix and once in the reader's own
// reason.
std::string missing(const std::string& command, const std::string& arg) {
  return "invalid args `" + arg + "` for command `" + command + "`: command " + command +
         " missing required key " + arg;
}

// Used only for arguments that expect a string, which is why the expected type is fixed.
std::string wrong_type(const std::string& command, const std::string& arg,
                       const std::string& described) {
  return "invalid args `" + arg + "` for command `" + command + "`: invalid type: " + described +
         ", expected a string";
}

}  // namespace

// ---- argument rules ------------------------------------------------------------------------

TEST(ArgumentRules, StringArgumentsAcceptOnlyJsonStrings) {
  struct Case {
    std::variant<json, RawBytes> payload;
    std::string error;  // empty: accepted, the value is "v"
  };
  // The same rules hold for two commands with different key names, so the reader is not tied to
  // one command.
  for (auto [command, arg] : {std::pair{"get_config", "key"}, {"start_game", "clientName"}}) {
    const std::string c = command;
    const std::string a = arg;
    // Key matching is case-sensitive. Array, null and string payloads count as a missing key
    // rather than a wrong type. Any bytes payload, even an empty one, gets its own error. Floats
    // are always described with a fractional part (7.0, 1e3 as 1000.0), and the largest unsigned
    // integer is printed in full.
    const Case cases[] = {
        {json{{a, "v"}}, ""},
        {json{{a, "v"}, {"other", 1}, {"more", nullptr}}, ""},
        {json::object(), missing(c, a)},
        {json{{"KEY", "v"}, {"clientname", "v"}}, missing(c, a)},
        {json::array({"v"}), missing(c, a)},
        {json(nullptr), missing(c, a)},
        {json("v"), missing(c, a)},
        {RawBytes{'{', '}'}, "invalid args `" + a + "` for command `" + c + "`: command " + c +
                                 " expected a value for key " + a +
                                 " but the IPC call used a bytes payload"},
        {RawBytes{}, "invalid args `" + a + "` for command `" + c + "`: command " + c +
                         " expected a value for key " + a +
                         " but the IPC call used a bytes payload"},
        {json{{a, nullptr}}, wrong_type(c, a, "null")},
        {json{{a, true}}, wrong_type(c, a, "boolean `true`")},
        {json{{a, false}}, wrong_type(c, a, "boolean `false`")},
        {json{{a, 5}}, wrong_type(c, a, "integer `5`")},
        {json{{a, -12}}, wrong_type(c, a, "integer `-12`")},
        {json{{a, 18446744073709551615ull}}, wrong_type(c, a, "integer `18446744073709551615`")},
        {json{{a, 7.0}}, wrong_type(c, a, "floating point `7.0`")},
        {json{{a, -0.25}}, wrong_type(c, a, "floating point `-0.25`")},
        {json::parse(R"({")" + a + R"(": 1e3})"), wrong_type(c, a, "floating point `1000.0`")},
        {json{{a, json::array({"v"})}}, wrong_type(c, a, "sequence")},
        {json{{a, json::object()}}, wrong_type(c, a, "map")},
    };
    for (const auto& item : cases) {
      const auto request = request_with(c, item.payload);
      const auto label =
          c + " " +
          (std::holds_alternative<json>(item.payload) ? std::get<json>(item.payload).dump()
                                                      : "<bytes>");
      // Each case is read from a fresh request built just above.
      auto taken = args::take_string(request, a);
      if (item.error.empty()) {
        ASSERT_TRUE(taken.has_value()) << label << ": " << taken.error();
        EXPECT_EQ(*taken, "v") << label;
      } else {
        ASSERT_FALSE(taken.has_value()) << label;
        EXPECT_EQ(taken.error(), item.error) << label;
      }
    }
  }
}

TEST(ArgumentRules, ValueArgumentsAcceptAnyJsonValue) {
  // Unlike string arguments, a null value is accepted and returned as null.
  for (const json& value : {json(nullptr), json(3), json("x"), json::array(), json::object()}) {
    auto request = request_with("clean_client", json{{"manifest", value}});
    auto taken = args::take_value(request, "manifest");
    ASSERT_TRUE(taken.has_value()) << value.dump();
    EXPECT_EQ(*taken, value);
  }
  auto empty = request_with("clean_client", json::object());
  EXPECT_EQ(args::take_value(empty, "manifest").error(), missing("clean_client", "manifest"));
  auto bytes = request_with("clean_client", RawBytes{1});
  EXPECT_EQ(args::take_value(bytes, "manifest").error(),
            "invalid args `manifest` for command `clean_client`: command clean_client expected "
            "a value for key manifest but the IPC call used a bytes payload");
}

TEST(ArgumentRules, DeeplyNestedValueArgumentIsTakenWithoutCopying) {
  // A page can send any nesting; a copy of the value would recurse once per level and
  // overflow the stack of the thread that takes it.
  constexpr std::size_t kDepth = 1'000'000;
  // A million nested arrays: the "manifest" value is one array whose single element holds the
  // rest, so its size is 1.
  auto request = request_with(
      "clean_client",
      json::parse("{\"manifest\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}"));
  auto taken = args::take_value(request, "manifest");
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->is_array());
  EXPECT_EQ(taken->size(), 1u);
}

// ---- the dispatcher ------------------------------------------------------------------------

class Dispatcher : public testing::Test {
 protected:
  // `CONFIG` is set once per process (a repeated run of the suite finds it set).
  static void SetUpTestSuite() {
    // Gives the dispatcher's `get_config` a small document. The static local keeps it set once per
    // process, as in the config tests.
    static const auto done = launcher_lib::commands::config::init_config_from(
        R"({"WEBSITE_URL": "https://site.test", "S3_CDN_URL": {"linux": "https://cdn.test/l",
            "windows": "https://cdn.test/w"}})");
    ASSERT_TRUE(done.has_value()) << done.error();
  }
};

TEST_F(Dispatcher, GetConfigIsAnsweredBeforeDispatchReturnsOnTheCallingThread) {
  struct Case {
    json args;
    bool success;
    json value;
  };
  // Extra members are ignored, and S3_CDN_URL resolves to its "linux" entry. Both lookup failures
  // and argument errors arrive as failure answers carrying their text.
  const Case cases[] = {
      {json{{"key", "WEBSITE_URL"}}, true, "https://site.test"},
      {json{{"key", "S3_CDN_URL"}, {"ignored", 1}}, true, "https://cdn.test/l"},
      {json{{"key", "website_url"}}, false,
       "Config key 'website_url' not set for platform 'linux'"},
      {json::object(), false, missing("get_config", "key")},
      {json{{"key", 5}}, false, wrong_type("get_config", "key", "integer `5`")},
  };
  for (const auto& c : cases) {
    AnswerSlot slot;
    // `dispatch` returns true with the slot already filled. The answer comes from this thread,
    // exactly once.
    EXPECT_TRUE(launcher_lib::dispatch(make_request("get_config", c.args, slot)));
    auto answer = slot.peek();
    ASSERT_TRUE(answer.has_value()) << c.args.dump();
    EXPECT_EQ(answer->success, c.success) << c.args.dump();
    EXPECT_EQ(answer->value, c.value) << c.args.dump();
    EXPECT_EQ(answer->thread, std::this_thread::get_id());
    EXPECT_EQ(answer->count, 1);
  }
}

TEST_F(Dispatcher, OtherNamesAreNotHandledAndNotAnswered) {
  // Only the exact name is handled. The last name is 11 bytes with an embedded NUL, so a C-string
  // comparison would wrongly match it.
  const std::string names[] = {"GET_CONFIG",
                               "Get_Config",
                               "get_config ",
                               " get_config",
                               "get_confi",
                               "get_configs",
                               "",
                               "getconfig",
                               "get-config",
                               "plugin:store|load",
                               std::string("get_config\0", 11)};
  for (const auto& name : names) {
    AnswerSlot slot;
    // An unhandled name returns false and leaves the slot empty, so the request stays unanswered.
    EXPECT_FALSE(launcher_lib::dispatch(make_request(name, json{{"key", "WEBSITE_URL"}}, slot)))
        << name;
    EXPECT_FALSE(slot.peek().has_value()) << name;
  }
}

// ---- commands as tasks ---------------------------------------------------------------------

TEST(CommandTasks, AnswerWithTheBodysResultOnAWorkerThread) {
  struct Case {
    commands::Body body;
    bool success;
    json value;
  };
  // Per these cases, `to_answer` turns a value into success, an empty result into null, and an
  // error into failure with its text. An exception of any type, even a non-exception `7`, becomes
  // "background task failed".
  const Case cases[] = {
      {[](CommandRequest&) { return commands::to_answer(std::expected<int, std::string>(42)); },
       true, 42},
      {[](CommandRequest&) { return commands::to_answer(std::expected<void, std::string>()); },
       true, nullptr},
      {[](CommandRequest&) { return commands::to_answer(true); }, true, true},
      {[](CommandRequest&) {
         return commands::to_answer(std::expected<std::vector<std::string>, std::string>(
             std::vector<std::string>{"a", "b/c"}));
       },
       true, json::array({"a", "b/c"})},
      {[](CommandRequest&) {
         return commands::to_answer(
             std::expected<void, std::string>(std::unexpected("Download failed")));
       },
       false, "Download failed"},
      {[](CommandRequest&) -> commands::Answer { throw std::runtime_error("boom"); }, false,
       "background task failed"},
      {[](CommandRequest&) -> commands::Answer { throw 7; }, false, "background task failed"},
  };
  for (const auto& c : cases) {
    AnswerSlot slot;
    commands::spawn_command(make_request("some_command", json::object(), slot), c.body);
    auto answer = slot.wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->success, c.success) << c.value.dump();
    EXPECT_EQ(answer->value, c.value);
    // The answer must come from another thread, not from the one that spawned the command.
    EXPECT_NE(answer->thread, std::this_thread::get_id());
  }
}

TEST(CommandTasks, ArgumentErrorIsTheAnswerAndTheBodyDoesNotRun) {
  // Static, so the captureless body lambda can reach it.
  static std::atomic<int> runs{0};
  AnswerSlot slot;
  commands::spawn_command(make_request("start_game", json{{"clientName", nullptr}}, slot),
                          [](CommandRequest& r) {
                            // `with_string` calls the inner function only when the argument reads.
                            // A null argument fails, so `runs` stays 0.
                            return args::with_string(r, "clientName", [](std::string) {
                              ++runs;
                              return commands::to_answer(std::expected<void, std::string>());
                            });
                          });
  auto answer = slot.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->success);
  EXPECT_EQ(answer->value, wrong_type("start_game", "clientName", "null"));
  EXPECT_EQ(runs.load(), 0);
}

TEST(CommandTasks, ReturnAtOnceAndRunSideBySide) {
  // Each of the two requests waits inside its body until the other one has started too, so
  // they can only both finish when they run at the same time.
  std::latch both_running(2);
  // `released` holds both bodies back until both peeks below have run, so neither slot can be
  // filled early.
  std::latch released(1);
  auto body = [&](CommandRequest& request) -> commands::Answer {
    released.wait();
    // Needs both bodies waiting at once. If commands ran one after another, the first body would
    // wait here forever and the test would hang.
    both_running.arrive_and_wait();
    // The name string becomes the successful answer's value.
    return request.name;
  };
  AnswerSlot first;
  AnswerSlot second;
  commands::spawn_command(make_request("one", json::object(), first), body);
  commands::spawn_command(make_request("two", json::object(), second), body);
  // Nothing could have answered yet: both bodies are held at `released`.
  EXPECT_FALSE(first.peek().has_value());
  EXPECT_FALSE(second.peek().has_value());
  released.count_down();
  auto a = first.wait();
  auto b = second.wait();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->value, "one");
  EXPECT_EQ(b->value, "two");
  // Each slot is answered exactly once, even though both bodies finished together.
  EXPECT_EQ(a->count, 1);
  EXPECT_EQ(b->count, 1);
}
