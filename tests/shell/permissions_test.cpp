// The launcher window's permission set: routing, the allowed map, the refusal text, the
// caller match (window label, page origin) and the opener's address scope.
#include "shell/permissions.h"

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace {

using namespace launcher_shell::permissions;

// Every command the set grants, by group, as the launcher's permission list states it.
constexpr std::pair<std::string_view, std::string_view> ALLOWED_BY_GROUP[] = {
    {"app", "bundle_type identifier name register_listener remove_listener version shell_version"},
    {"dialog", "ask confirm message open save"},
    {"event", "emit emit_to listen unlisten"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove "
     "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"opener", "open_url reveal_item_in_dir"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"process", "exit restart"},
    {"resources", "close"},
    {"store",
     "clear delete entries get get_store has keys length load reload reset save set values"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"updater", "check download download_and_install install"},
    {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window",
     "available_monitors close current_monitor cursor_position get_all_windows inner_position "
     "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled "
     "is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
     "is_resizable is_visible monitor_from_point outer_position outer_size primary_monitor "
     "scale_factor start_dragging theme title"},
};

std::set<std::string> allowed_names() {
  std::set<std::string> names;
  for (const auto& [group, commands] : ALLOWED_BY_GROUP) {
    std::istringstream words{std::string(commands)};
    for (std::string command; words >> command;)
      names.insert("plugin:" + std::string(group) + "|" + command);
  }
  return names;
}

// Commands the shell and its plugins know that the set does not grant.
constexpr std::string_view KNOWN_BUT_REFUSED[] = {
    // app
    "app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
    "remove_data_store", "set_app_theme", "set_dock_visibility",
    // webview
    "clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
    "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
    "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
    "webview_show",
    // window
    "center", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
    "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
    "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
    "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
    "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
    "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
    "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable",
    "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
    "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show",
    "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize",
    // opener
    "open_path"};

std::string group_of_refused(std::size_t index) {
  if (index < 7)
    return "app";
  if (index < 21)
    return "webview";
  if (index < 69)
    return "window";
  return "opener";
}

TEST(PermissionSet, AllowedMapHoldsOneLocalMainGrantPerCommand) {
  const auto& allowed = allowed_commands();
  EXPECT_EQ(allowed.size(), 117u);
  for (const auto& [name, grants] : allowed) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.starts_with("plugin:"));
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].context, ExecutionContext::Local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
  }
  EXPECT_TRUE(denied_commands().empty());

  std::set<std::string> granted;
  for (const auto& [name, grants] : allowed)
    granted.insert(name);
  EXPECT_EQ(granted, allowed_names());
}

TEST(PermissionSet, AllowedCommandsPassFromMainLocalPage) {
  for (const auto& name : allowed_names()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(route_command(name), Route::Plugin);
    EXPECT_TRUE(check_plugin_command(name, "main", true).has_value());
  }
}

TEST(PermissionSet, RefusalNamesTheCommandExactlyAsSent) {
  for (std::size_t i = 0; i < std::size(KNOWN_BUT_REFUSED); ++i) {
    const std::string name =
        "plugin:" + group_of_refused(i) + "|" + std::string(KNOWN_BUT_REFUSED[i]);
    SCOPED_TRACE(name);
    const auto result = check_plugin_command(name, "main", true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Command " + name + " not allowed by ACL");
  }
  // Odd case, stray blanks, unknown groups, a bare prefix: refused by name as received.
  constexpr std::string_view odd[] = {"plugin:window|Start_dragging",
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
  for (auto name : odd) {
    SCOPED_TRACE(name);
    EXPECT_EQ(route_command(name), Route::Plugin);
    const auto result = check_plugin_command(name, "main", true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Command " + std::string(name) + " not allowed by ACL");
  }
}

TEST(PermissionSet, OnlyLocalPagesOfTheMainWindowGetPluginCommands) {
  constexpr std::string_view other_windows[] = {"",    "Main",  "MAIN", "main ",   " main",
                                                "mai", "main2", "*",    "settings"};
  for (const auto& [name, grants] : allowed_commands()) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(check_plugin_command(name, "main", false).has_value()) << "remote origin";
    for (auto label : other_windows)
      EXPECT_FALSE(check_plugin_command(name, label, true).has_value()) << "window " << label;
    // No grant names a web-view pattern, so a web view called "main" in another window
    // does not count.
    EXPECT_FALSE(check_plugin_command(name, "other", true, "main").has_value());
  }
}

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
  EXPECT_EQ(route_command(CHANNEL_DATA_COMMAND), Route::ChannelData);
  EXPECT_TRUE(CHANNEL_DATA_COMMAND.starts_with(PLUGIN_PREFIX));
  EXPECT_FALSE(allowed_commands().contains(CHANNEL_DATA_COMMAND));
  // Only the exact name is exempt.
  EXPECT_EQ(route_command(std::string(CHANNEL_DATA_COMMAND) + " "), Route::Plugin);
  EXPECT_TRUE(allowed_commands().contains(SHELL_VERSION_COMMAND));
}

TEST(PermissionSet, SplitsPluginNamesIntoGroupAndCommand) {
  struct Case {
    std::string_view name;
    std::optional<std::pair<std::string_view, std::string_view>> parts;
  };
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

  const Scope* scope = global_scope("opener");
  ASSERT_NE(scope, nullptr);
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
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

}  // namespace
