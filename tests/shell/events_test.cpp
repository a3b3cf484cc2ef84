// The listener table: who gets an event (by name and target), unlisten, the event group's
// argument checks, and the script that carries a delivery into the page.
#include "shell/event_hub.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace launcher_shell {
namespace {

using nlohmann::json;

// Each emitted delivery is recorded as a (window label, script) pair in delivered_, so a test can
// check which windows an emit reached, in what order, and with what script text. call() runs one
// command through a plugin group as if it came from the "main" window, and returns the answer the
// group gave through its responder.
class Events : public ::testing::Test {
 protected:
  // Delivery is posted to the default main context; this thread owns it, so it runs at once.
  std::shared_ptr<EventHub> hub_ =
      std::make_shared<EventHub>([this](std::string_view label, std::string script) {
        // The label arrives as a string_view, which does not own its text, so it is copied into an
        // owned string before being stored; the script is moved in.
        delivered_.emplace_back(std::string(label), std::move(script));
      });
  std::vector<std::pair<std::string, std::string>> delivered_;

  // The responder lambda captures answer by reference, and the reply must arrive before handle()
  // returns for it to be seen. A reply from later, deferred work would be lost, and answer would
  // go out of scope.
  std::pair<bool, json> call(Plugin& group, std::string command, json args) {
    std::optional<std::pair<bool, json>> answer;
    PluginCall c{.command = std::move(command),
                 .args = std::move(args),
                 .window_label = "main",
                 .responder = launcher_lib::Responder(
                     [&](bool ok, json v) { answer.emplace(ok, std::move(v)); })};
    // EXPECT rather than ASSERT is used here, so a command the group does not recognise still
    // returns the fallback pair below.
    EXPECT_TRUE(group.handle(c));
    // If the group accepted the command but never replied, the result is (false, "unanswered"). A
    // missing reply then fails the caller's comparison instead of reaching an empty optional.
    return answer.value_or(std::pair<bool, json>{false, "unanswered"});
  }
};

TEST_F(Events, DeliveryFollowsNameAndTarget) {
  // An empty target registers listener 7 for every window. listen() returns its event id, which
  // reappears as the "id" field in the delivered script.
  auto any = hub_->listen("download-progress", "", 7);
  hub_->listen("download-progress", "main", 8);
  hub_->listen("download-progress", "other", 9);
  hub_->listen("download-complete", "", 10);

  // With no target, every listener of the name is reached: handlers 7, 8 and 9. Handler 10 is
  // skipped because it listens to "download-complete", so exactly 3 deliveries are recorded.
  hub_->emit("download-progress", R"({"a":1})");
  ASSERT_EQ(delivered_.size(), 3u);  // every listener of the name
  // The payload text is spliced into the script verbatim. The call is guarded by window.__SHELL__,
  // so a page without the bridge object ignores it.
  EXPECT_EQ(delivered_[0].second,
            "window.__SHELL__&&window.__SHELL__.__run(7,{event:\"download-progress\",id:" +
                std::to_string(any) + ",payload:{\"a\":1}});");

  delivered_.clear();
  // A targeted emit reaches listener 7, because its empty target means every window, and listener
  // 9, which targets "other". Listener 8 for "main" is left out. The expected order follows the
  // order of registration.
  hub_->emit("download-progress", "null", "other");  // to one label: that one and "any"
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_NE(delivered_[0].second.find("__run(7,"), std::string::npos);
  EXPECT_NE(delivered_[1].second.find("__run(9,"), std::string::npos);
  // A delivery is addressed to the emit's target label, even for the listener that accepts any
  // window.
  EXPECT_EQ(delivered_[1].first, "other");

  delivered_.clear();
  // unlisten only removes a listener when both the event name and the id match.
  hub_->unlisten("download-complete", any);  // wrong name: nothing removed
  hub_->unlisten("download-progress", any);
  hub_->emit("download-progress", "null");
  // Listener 7 is gone after the second unlisten, so only 8 and 9 remain: 2 deliveries.
  EXPECT_EQ(delivered_.size(), 2u);
}

// Listener 3 is the only one registered for "e2e" in this test, so each emit below yields exactly
// one delivery.
TEST_F(Events, GroupChecksNamesAndArguments) {
  PluginPtr group = make_event_group(hub_);
  auto listened = call(*group, "listen", {{"event", "e2e"}, {"handler", 3}});
  ASSERT_TRUE(listened.first);
  EXPECT_TRUE(listened.second.is_number_unsigned());

  const std::string bad_name =
      "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  // All five argument sets get the same name error. These include an empty name with no handler
  // and a non-object argument value, so the event name is judged before the handler is read.
  for (const json& args : {json{{"event", "a b"}, {"handler", 1}}, json{{"handler", 1}},
                           json{{"event", ""}}, json::array(), json(nullptr)})
    EXPECT_EQ(call(*group, "listen", args), (std::pair<bool, json>{false, bad_name}))
        << args.dump();
  // A handler that is not a number fails even though the name is valid.
  EXPECT_FALSE(call(*group, "listen", {{"event", "e"}, {"handler", "x"}}).first);
  // unlisten needs an eventId as well as the event name.
  EXPECT_FALSE(call(*group, "unlisten", {{"event", "e"}}).first);

  // emit carries the payload as JSON; a missing payload is null.
  EXPECT_TRUE(call(*group, "emit", {{"event", "e2e"}, {"payload", {{"n", 1}}}}).first);
  EXPECT_TRUE(call(*group, "emit", {{"event", "e2e"}}).first);
  // The two emits produce two deliveries, in call order, both to listener 3.
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_NE(delivered_[0].second.find("payload:{\"n\":1}"), std::string::npos);
  EXPECT_NE(delivered_[1].second.find("payload:null"), std::string::npos);

  // For a command the group does not know, handle() returns false and no responder is ever called.
  PluginCall unknown{.command = "listen_all"};
  EXPECT_FALSE(group->handle(unknown));
}

// A member present with the wrong type fails with the argument reader's text; an absent target
// or payload still means every page and null.
TEST_F(Events, WrongTypedArgumentsFailWithTheirText) {
  // In each case a member is present but has the wrong type, and the failure text names that
  // member and the command.
  PluginPtr group = make_event_group(hub_);
  const struct {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"listen",
       {{"event", 7}, {"handler", 1}},
       "invalid args `event` for command `listen`: invalid type: integer `7`, expected a string"},
      {"listen",
       {{"event", "e"}, {"handler", "x"}},
       "invalid args `handler` for command `listen`: invalid type: string \"x\", expected a "
       "callback id"},
      {"listen",
       {{"event", "e"}},
       "invalid args `handler` for command `listen`: command listen missing required key "
       "handler"},
      {"listen",
       {{"event", "e"}, {"handler", -1}},
       "invalid args `handler` for command `listen`: invalid type: integer `-1`, expected a "
       "callback id"},
      {"listen",
       {{"event", "e"}, {"handler", 1}, {"target", 5}},
       "invalid args `target` for command `listen`: invalid type: integer `5`, expected a label "
       "or a target"},
      {"listen",
       {{"event", "e"}, {"handler", 1}, {"target", {{"kind", 1}}}},
       "invalid args `target` for command `listen`: kind: invalid type: integer `1`, expected a "
       "string"},
      {"emit_to",
       {{"event", "e"}, {"target", {{"kind", "WebviewWindow"}, {"label", true}}}},
       "invalid args `target` for command `emit_to`: label: invalid type: boolean `true`, "
       "expected a string"},
      {"unlisten",
       {{"event", "e"}, {"eventId", 1.5}},
       "invalid args `eventId` for command `unlisten`: invalid type: floating point `1.5`, "
       "expected an event id"},
      {"unlisten",
       {{"event", "e"}},
       "invalid args `eventId` for command `unlisten`: command unlisten missing required key "
       "eventId"},
  };
  // The comparison is exact: the outcome must be false and the value must be the full error
  // string.
  for (const auto& c : cases)
    EXPECT_EQ(call(*group, c.command, c.args), (std::pair<bool, json>{false, c.error}))
        << c.command << " " << c.args.dump();

  // The forms the page sends, and their absent members.
  EXPECT_TRUE(
      call(*group, "listen", {{"event", "e"}, {"target", {{"kind", "Any"}}}, {"handler", 4}})
          .first);
  // A null target is treated like an absent one, so listener 5 hears every window.
  EXPECT_TRUE(call(*group, "listen", {{"event", "e"}, {"target", nullptr}, {"handler", 5}}).first);
  EXPECT_TRUE(
      call(
          *group, "listen",
          {{"event", "e"}, {"target", {{"kind", "WebviewWindow"}, {"label", "x"}}}, {"handler", 6}})
          .first);
  // emit_to accepts a plain label string as the target. Listeners 4 (kind "Any") and 5 (null
  // target) receive it, while listener 6, bound to window "x", does not.
  EXPECT_TRUE(call(*group, "emit_to", {{"event", "e"}, {"target", "main"}}).first);
  ASSERT_EQ(delivered_.size(), 2u) << "every-page listeners 4 and 5, not the one of page x";
  EXPECT_NE(delivered_[0].second.find("__run(4,"), std::string::npos);
  EXPECT_NE(delivered_[1].second.find("__run(5,"), std::string::npos);
}

}  // namespace
}  // namespace launcher_shell
