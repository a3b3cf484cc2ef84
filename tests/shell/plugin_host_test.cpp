// Routing of page requests: own commands to the handler, "plugin:" commands through the
// permission set to their plugin, and the "not found" answers in between.
#include "shell/plugin_host.h"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "shell/plugins/dialog.h"
#include "shell/plugins/process.h"
#include "support/plugin_call.h"

namespace launcher_shell {
namespace {

using nlohmann::json;

// Outcome of one routed request as the responder reported it; `ok` false pairs with an error text
// in `value`.
struct Answer {
  bool ok;
  json value;
};

// A plugin of any group name that knows one command and records what it saw.
class FakePlugin : public Plugin {
 public:
  // Group and command are fixed at construction; `name()` returns the group, so the host can
  // register it under any prefix.
  FakePlugin(std::string group, std::string command) : group_(group), command_(command) {}
  std::string_view name() const override { return group_; }
  // Returns false for any other command, leaving the answer to the host; the expected
  // "plugin:store|get ... not found" in the table comes from this path.
  bool handle(PluginCall& call) override {
    if (call.command != command_)
      return false;
    seen_args = call.args;
    seen_window = call.window_label;
    // The answer echoes only the command part, e.g. "handled load" for "plugin:store|load", which
    // lets the table tell which plugin answered.
    call.responder.resolve("handled " + call.command);
    return true;
  }
  json seen_args;
  std::string seen_window;

 private:
  std::string group_, command_;
};

// Fixture with two plugins both named "store", one knowing "load" and one knowing "get", plus a
// handler for own commands that records every name it receives.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The raw pointer is taken before ownership moves into the host, so tests can read what the
    // plugin saw after routing.
    auto store = std::make_unique<FakePlugin>("store", "load");
    store_ = store.get();
    host_.add(std::move(store));
    // A second plugin of the same name is ignored: the first registration wins.
    host_.add(std::make_unique<FakePlugin>("store", "get"));
    // Every name that reaches the handler is recorded, so a test can show which requests skipped
    // the plugin path. Only "get_config" is answered; for the rest the host itself must produce
    // the "not found" answer.
    host_.set_command_handler([this](launcher_lib::CommandRequest r) {
      handled_.push_back(r.name);
      if (r.name != "get_config")
        return false;  // drops the responder unanswered, as the dispatcher does
      r.responder.resolve("config value");
      return true;
    });
  }

  // Routes one request with a responder that stores its answer in a local optional, so this works
  // only when the host answers before `route` returns.
  Answer send(std::string name, json args = json::object(), std::string window = "main",
              bool local = true) {
    std::optional<Answer> answer;
    host_.route(PageRequest{
        .name = std::move(name),
        .args = std::move(args),
        .window_label = std::move(window),
        .local_origin = local,
        .responder = launcher_lib::Responder([&](bool ok, json value) {
          answer = Answer{ok, std::move(value)};
        }),
    });
    // An unanswered request fails the test here but still returns a failure answer, so callers'
    // comparisons run instead of reading an empty optional.
    EXPECT_TRUE(answer) << "request left unanswered";
    return answer.value_or(Answer{false, nullptr});
  }

  PluginHost host_;
  FakePlugin* store_ = nullptr;
  std::vector<std::string> handled_;
};

// Each row is routed through the same host. Matching is case-sensitive for both the "plugin:"
// prefix and the command part; a name with no "|" is refused by the permission set; and "not
// found" covers both a plugin lacking the command and a missing group.
TEST_F(Routing, EachNameGetsItsAnswer) {
  struct Case {
    const char* name;
    bool ok;
    const char* value;
  };
  const Case cases[] = {
      {"get_config", true, "config value"},
      {"start_game", false, "Command start_game not found"},
      {"Get_config", false, "Command Get_config not found"},
      {"PLUGIN:store|load", false, "Command PLUGIN:store|load not found"},
      {"plugin:store|load", true, "handled load"},
      {"plugin:store|Load", false, "Command plugin:store|Load not allowed by ACL"},
      {"plugin:store|get", false, "Command plugin:store|get not found"},  // plugin lacks it
      {"plugin:tray|new", false, "Command plugin:tray|new not found"},    // no plugin
      {"plugin:window|minimize", false, "Command plugin:window|minimize not allowed by ACL"},
      {"plugin:store", false, "Command plugin:store not allowed by ACL"},
  };
  // The name is streamed with each expectation so a failing row is identifiable.
  for (const auto& c : cases) {
    Answer a = send(c.name);
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.value, c.value) << c.name;
  }
  // Only names without the exact "plugin:" prefix reached the handler.
  EXPECT_EQ(handled_, (std::vector<std::string>{"get_config", "start_game", "Get_config",
                                                "PLUGIN:store|load"}));
}

// The same permitted command is refused from a window other than "main" and from a non-local page,
// while an own command passes both.
TEST_F(Routing, PluginCommandsNeedTheMainWindowAndALocalPage) {
  EXPECT_EQ(send("plugin:store|load", json::object(), "other").value,
            "Command plugin:store|load not allowed by ACL");
  EXPECT_EQ(send("plugin:store|load", json::object(), "main", false).value,
            "Command plugin:store|load not allowed by ACL");
  // Own commands are not subject to the set, from any window or page.
  EXPECT_EQ(send("get_config", json::object(), "other", false).value, "config value");
}

// Arguments and window label are checked on the plugin's side, after routing, through the pointer
// kept in `SetUp`.
TEST_F(Routing, PluginSeesCommandPartArgumentsAndWindow) {
  send("plugin:store|load", json{{"path", "settings.json"}});
  EXPECT_EQ(store_->seen_args, (json{{"path", "settings.json"}}));
  EXPECT_EQ(store_->seen_window, "main");
  // Raw bytes reach a plugin as null.
  std::optional<Answer> answer;
  // Binary arguments are sent as `RawBytes` rather than JSON; only what the plugin receives is
  // checked, not the answer.
  host_.route(PageRequest{.name = "plugin:store|load",
                          .args = launcher_lib::RawBytes{1, 2},
                          .window_label = "main",
                          .local_origin = true,
                          .responder = launcher_lib::Responder([&](bool ok, json v) {
                            answer = Answer{ok, v};
                          })});
  EXPECT_TRUE(store_->seen_args.is_null());
}

// A host with neither plugins nor handler still answers, with the same "not found" text an
// unhandled own command gets.
TEST_F(Routing, WithoutAHandlerOwnCommandsAreNotFound) {
  PluginHost bare;
  std::optional<Answer> answer;
  bare.route(
      PageRequest{.name = "get_config", .responder = launcher_lib::Responder([&](bool ok, json v) {
                                          answer = Answer{ok, v};
                                        })});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, "Command get_config not found");
}

// A plugin that throws on its arguments, as a JSON accessor does on a wrong type.
class ThrowingPlugin : public Plugin {
 public:
  std::string_view name() const override { return "path"; }
  // The arguments here are an array, so looking up the "path" key throws a JSON type error before
  // anything is resolved.
  bool handle(PluginCall& call) override {
    (void)call.args.at("path").get<std::string>();
    call.responder.resolve(nullptr);
    return true;
  }
};

// The expected text is a fixed prefix followed by the exception's own message, so only the prefix
// is compared.
TEST(RoutingEdges, AThrowingPluginAnswersAFailureInsteadOfEndingTheProcess) {
  PluginHost host;
  host.add(std::make_unique<ThrowingPlugin>());
  std::optional<Answer> answer;
  host.route(PageRequest{.name = "plugin:path|basename",
                         .args = json::array({1}),
                         .window_label = "main",
                         .local_origin = true,
                         .responder = launcher_lib::Responder([&](bool ok, json v) {
                           answer = Answer{ok, v};
                         })});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_TRUE(answer->value.get<std::string>().starts_with("Command plugin:path|basename failed: "))
      << answer->value;
}

// The process and dialog plugins refuse a wrong-typed argument with the argument reader's text,
// before any window is made or the process ends.
TEST(PluginArguments, WrongTypedArgumentsFailWithTheirText) {
  class NoShell : public ShellServices {
   public:
    void exit(int code) override { exits.push_back(code); }
    void restart() override {}
    void* main_window() override { return nullptr; }
    json plugin_config(std::string_view) const override { return nullptr; }
    void send_to_channel(std::uint64_t, std::string) override {}
    std::vector<int> exits;
  } shell;
  PluginPtr process = make_process_plugin(), dialog = make_dialog_plugin();
  process->on_start(shell);
  dialog->on_start(shell);
  // Builds the expected refusal text, naming the argument, the command and the reader's reason.
  const auto invalid = [](std::string arg, std::string command, std::string reason) {
    return launcher_test::PluginAnswer{
        false, "invalid args `" + arg + "` for command `" + command + "`: " + reason};
  };
  // 4294967296 is 2^32, one past the unsigned 32-bit range, so it is refused as an integer rather
  // than as a type. The nested "filters" case reports the inner field's path ("extensions: ...")
  // inside the reason.
  const struct {
    Plugin* plugin;
    const char* command;
    json args;
    launcher_test::PluginAnswer answer;
  } cases[] = {
      {process.get(),
       "exit",
       {{"code", "1"}},
       invalid("code", "exit", "invalid type: string \"1\", expected a 32-bit integer")},
      {process.get(),
       "exit",
       {{"code", 2.5}},
       invalid("code", "exit", "invalid type: floating point `2.5`, expected a 32-bit integer")},
      {process.get(),
       "exit",
       {{"code", 4294967296}},
       invalid("code", "exit", "invalid type: integer `4294967296`, expected a 32-bit integer")},
      {dialog.get(),
       "ask",
       {{"message", 1}},
       invalid("message", "ask", "invalid type: integer `1`, expected a string")},
      {dialog.get(),
       "message",
       {{"message", "m"}, {"kind", 2}},
       invalid("kind", "message", "invalid type: integer `2`, expected a string")},
      {dialog.get(),
       "confirm",
       {{"message", "m"}, {"okLabel", false}},
       invalid("okLabel", "confirm", "invalid type: boolean `false`, expected a string")},
      {dialog.get(),
       "open",
       {{"directory", "yes"}},
       invalid("directory", "open", "invalid type: string \"yes\", expected a boolean")},
      {dialog.get(),
       "open",
       {{"filters", {{"name", "a"}}}},
       invalid("filters", "open", "invalid type: map, expected a sequence")},
      {dialog.get(),
       "save",
       {{"filters", {{{"name", "Text"}, {"extensions", {"txt", 1}}}}}},
       invalid("filters", "save", "extensions: invalid type: integer `1`, expected a string")},
      {dialog.get(),
       "save",
       {{"defaultPath", json::array()}},
       invalid("defaultPath", "save", "invalid type: sequence, expected a string")},
  };
  // Each call waits up to five seconds for its answer; the command and arguments are printed with
  // a failure.
  for (const auto& c : cases)
    EXPECT_EQ(launcher_test::call_plugin(*c.plugin, c.command, c.args, std::chrono::seconds(5)),
              c.answer)
        << c.command << " " << c.args.dump();
  // No refused "exit" may have reached the shell.
  EXPECT_TRUE(shell.exits.empty());

  // Without a code, an exit is a clean one.
  EXPECT_EQ(launcher_test::call_plugin(*process, "exit", json::object(), std::chrono::seconds(5)),
            (launcher_test::PluginAnswer{true, nullptr}));
  // The exit with no code and the one with code 3 are both answered with success and recorded in
  // order, giving {0, 3}.
  EXPECT_EQ(launcher_test::call_plugin(*process, "exit", {{"code", 3}}, std::chrono::seconds(5)),
            (launcher_test::PluginAnswer{true, nullptr}));
  EXPECT_EQ(shell.exits, (std::vector<int>{0, 3}));
}

// Only the exact upper-case prefix followed by decimal digits that fit in 64 bits is accepted: the
// maximum value 18446744073709551615 parses, while an empty number, trailing text, a sign, a
// 21-digit number and any non-string value are rejected.
TEST(ChannelId, OnlyTheChannelFormCounts) {
  EXPECT_EQ(channel_id("__CHANNEL__:17"), 17u);
  EXPECT_EQ(channel_id("__CHANNEL__:18446744073709551615"), 18446744073709551615u);
  for (const json& bad :
       {json("__CHANNEL__:"), json("__CHANNEL__:1x"), json("__channel__:1"), json("__CHANNEL__:-1"),
        json(17), json(nullptr), json("__CHANNEL__:123456789012345678901")})
    EXPECT_FALSE(channel_id(bad)) << bad.dump();
}

}  // namespace
}  // namespace launcher_shell
