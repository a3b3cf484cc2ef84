// The launcher window's permission set: routing, the allowed map, the refusal text, the
// caller match (window label, page origin) and the opener's address scope.
#include "shell/permissions.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shell/core_groups.h"

namespace {

using namespace launcher_shell::permissions;

// What the page calls, and a command of each of the other granted groups.
constexpr std::string_view GRANTED[] = {"plugin:window|start_dragging",
                                        "plugin:window|close",
                                        "plugin:updater|check",
                                        "plugin:updater|download_and_install",
                                        "plugin:process|restart",
                                        "plugin:opener|open_url",
                                        "plugin:event|listen",
                                        "plugin:event|unlisten",
                                        "plugin:store|load",
                                        "plugin:store|get",
                                        "plugin:store|set",
                                        "plugin:app|shell_version",
                                        "plugin:app|version",
                                        "plugin:path|join",
                                        "plugin:webview|webview_size",
                                        "plugin:dialog|ask",
                                        "plugin:tray|new",
                                        "plugin:menu|popup",
                                        "plugin:image|size",
                                        "plugin:resources|close"};

// Commands the groups do not list, and names that only look like listed ones: refused by name
// as received.
constexpr std::string_view UNLISTED[] = {"plugin:window|set_title",
                                         "plugin:window|maximize",
                                         "plugin:window|start_resize_dragging",
                                         "plugin:app|app_hide",
                                         "plugin:webview|create_webview",
                                         "plugin:opener|open_path",
                                         "plugin:window|Start_dragging",
                                         "plugin:Window|start_dragging",
                                         "plugin:window|START_DRAGGING",
                                         "plugin:window|close ",
                                         "plugin: window|close",
                                         "plugin:window |close",
                                         "plugin:window|",
                                         "plugin:",
                                         "plugin:window",
                                         "plugin:nothing|here",
                                         "plugin:store|get\n",
                                         "plugin:window||close",
                                         "plugin:window|close|close",
                                         std::string_view("plugin:window|close\0", 20)};

// The refusal text quotes the name exactly as received, with no trimming or case folding.
void expect_refused(std::string_view name, std::string_view window, bool local,
                    std::string_view webview = {}) {
  const auto result = check_plugin_command(name, window, local, webview);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Command " + std::string(name) + " not allowed by ACL");
}

TEST(PermissionSet, GrantsListedCommandsToLocalPagesOfTheMainWindow) {
  for (auto name : GRANTED) {
    SCOPED_TRACE(name);
    // Routing depends only on the name's form. The grant decision is left to check_plugin_command.
    EXPECT_EQ(route_command(name), Route::Plugin);
    // A grant needs both the window label "main" and a local page.
    EXPECT_TRUE(check_plugin_command(name, "main", true).has_value());
  }
  // Every command the shell's own groups handle is granted, so none of them answers a page
  // only with a refusal.
  const std::pair<std::string_view, std::vector<std::string_view>> handled[] = {
      {"app", launcher_shell::app_commands()},
      {"window", launcher_shell::window_commands()},
      {"webview", launcher_shell::webview_commands()}};
  for (const auto& [group, commands] : handled) {
    // Requiring a non-empty list keeps the loop below from passing without checking anything.
    EXPECT_FALSE(commands.empty()) << group;
    for (auto command : commands) {
      // The full name is rebuilt as "plugin:" + group + "|" + command, the same form a page sends.
      const std::string name = "plugin:" + std::string(group) + "|" + std::string(command);
      SCOPED_TRACE(name);
      EXPECT_TRUE(check_plugin_command(name, "main", true).has_value());
    }
  }
  // Each name carries the one local grant for "main"; nothing is denied.
  for (const auto& [name, grants] : allowed_commands()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.starts_with("plugin:"));
    // Each allowed name must carry exactly one grant: local context, window "main", and no
    // web-view pattern.
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].context, ExecutionContext::Local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
  }
  // With no deny entries, refusal comes only from a name being absent from the allowed map.
  EXPECT_TRUE(denied_commands().empty());
}

// The unlisted names include case changes, added spaces, doubled or extra bars, and a trailing NUL
// kept by the explicit length 20. Each must be refused.
TEST(PermissionSet, RefusesUnlistedCommandsWithTheNameAsSent) {
  for (auto name : UNLISTED) {
    SCOPED_TRACE(name);
    // Every one of these begins with "plugin:", so it still reaches the permission check and is
    // refused there.
    EXPECT_EQ(route_command(name), Route::Plugin);
    expect_refused(name, "main", true);
  }
}

// A granted command is refused for a non-local page, or for any window label that is not exactly
// "main".
TEST(PermissionSet, RefusesForeignOriginsAndOtherWindows) {
  constexpr std::string_view other_windows[] = {"",    "Main",  "MAIN", "main ",   " main",
                                                "mai", "main2", "*",    "settings"};
  for (auto name : GRANTED) {
    SCOPED_TRACE(name);
    expect_refused(name, "main", false);
    for (auto label : other_windows) {
      SCOPED_TRACE(label);
      // Labels are compared exactly: case, surrounding spaces, prefixes and longer names all fail,
      // and "*" is a literal label here, not a wildcard.
      expect_refused(name, label, true);
    }
    // No grant names a web-view pattern, so a web view called "main" in another window
    // does not count.
    expect_refused(name, "other", true, "main");
  }
}

// Names that do not start with the exact lowercase "plugin:" go to the dispatcher without a
// permission check.
TEST(PermissionSet, RoutesOwnCommandsAndTheChannelCommandPastTheCheck) {
  constexpr std::string_view to_dispatcher[] = {
      "get_config", "start_game", "apply_update", "clean_client", "repair_client", "start_download",
      "has_staged_update", "read_client_files", "get_graphics_engine",
      // not own commands, but not "plugin:" either: the dispatcher answers "not found"
      "Get_config", "get_config ", "Plugin:window|close", "PLUGIN:window|close",
      " plugin:window|close", "plugin|window|close", "", "window|close"};
  for (auto name : to_dispatcher) {
    SCOPED_TRACE(name);
    EXPECT_EQ(route_command(name), Route::Dispatcher);
  }
  // The channel-data command has its own route. It starts with the plugin prefix but is not in the
  // allowed map, so it is exempt only by its exact name.
  EXPECT_EQ(route_command(CHANNEL_DATA_COMMAND), Route::ChannelData);
  EXPECT_TRUE(CHANNEL_DATA_COMMAND.starts_with(PLUGIN_PREFIX));
  EXPECT_FALSE(allowed_commands().contains(CHANNEL_DATA_COMMAND));
  // Only the exact name is exempt.
  EXPECT_EQ(route_command(std::string(CHANNEL_DATA_COMMAND) + " "), Route::Plugin);
}

TEST(PermissionSet, SplitsPluginNamesIntoGroupAndCommand) {
  struct Case {
    std::string_view name;
    std::optional<std::pair<std::string_view, std::string_view>> parts;
  };
  // The split is made at the first '|' after the prefix, and later bars stay in the command. Empty
  // parts still split. A name without a bar or with a different-case prefix gives no split.
  const Case cases[] = {
      {"plugin:window|start_dragging", {{"window", "start_dragging"}}},
      {"plugin:store|get", {{"store", "get"}}},
      {"plugin:a|b|c", {{"a", "b|c"}}},
      {"plugin:|", {{"", ""}}},
      {"plugin:window", std::nullopt},
      {"Plugin:window|close", std::nullopt},
      {"get_config", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Splitting only parses the name; whether the parts are allowed is decided by the permission
    // check.
    const auto split = split_plugin_command(c.name);
    ASSERT_EQ(split.has_value(), c.parts.has_value());
    if (split) {
      EXPECT_EQ(split->group, c.parts->first);
      EXPECT_EQ(split->command, c.parts->second);
    }
  }
}

TEST(OpenerScope, OpensWebMailAndTelephoneAddressesOnly) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/news?id=1#top", true},
      {"http://127.0.0.1:8080/", true},
      {"https://", true},
      {"mailto:someone@example.com", true},
      {"tel:+49301234567", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"quillan-app://localhost/index.html", false},
      {"ftp://example.com/", false},
      {"https:/example.com", false},
      {"httpx://example.com", false},
      {" https://example.com", false},
      {"HTTPS://example.com", false},
      {"xhttps://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(opener_url_allowed(c.url), c.allowed);
  }

  // Scopes are looked up by exact, case-sensitive group name, and a group without a scope gives
  // nullptr.
  const Scope* scope = global_scope("opener");
  ASSERT_NE(scope, nullptr);
  // The opener scope holds four allowed patterns and no denied ones.
  EXPECT_EQ(scope->allowed.size(), 4u);
  EXPECT_TRUE(scope->denied.empty());
  EXPECT_EQ(global_scope("store"), nullptr);
  EXPECT_EQ(global_scope("Opener"), nullptr);
}

TEST(GlobMatch, StarAndQuestionMark) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  // '*' matches any run, including an empty one and one containing '/'. '?' matches exactly one
  // character. A literal '*' in the text is matched by the pattern's '*'. The last case is a long
  // run of 'a' that must end as a mismatch.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"*", "", true},
      {"*", "a/b/c", true},
      {"a*", "a", true},
      {"a*c", "abbbc", true},
      {"a*c", "abbbd", false},
      {"a*b*c", "a-b-b-c", true},
      {"a*b*c", "acb", false},
      {"?", "", false},
      {"?", "x", true},
      {"m??n", "main", true},
      {"**", "x", true},
      {"*x", "*x", true},
      {"https://*", "https://", true},
      {"https://*", "https:/", false},
      {"*aaab", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    // The trace shows the pattern and the text of a failing row.
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

}  // namespace
