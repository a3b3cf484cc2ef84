/*
 * Builds the permission data on first use and checks page commands against it. `allowed_groups`
 * lists each group with its command names, and `build_allowed` turns every pair into a key
 * "plugin:group|command" that carries one grant for local callers in the window labelled main.
 * `allowed_commands` caches that map in a function-local static. `check_plugin_command` refuses a
 * name when a denied grant matches or when no allowed grant does, and both the grants and the
 * opener's URL scope compare through `glob_match`. `route_command` sorts names before any check,
 * and `split_plugin_command` cuts a name into views that borrow the input's storage.
 */
#include "shell/permissions.h"

#include <utility>

#include <fmt/format.h>

#include "shell/context.h"
#include "shell/core_groups.h"

namespace launcher_shell::permissions {
namespace {

// One group's name and the command names it adds to the allowed map.
struct Group {
  std::string_view name;
  std::vector<std::string_view> commands;
};

// The default sets of the shell's nine core groups, the window's `allow-close` and
// `allow-start-dragging`, and the default sets of the five plugins. The groups with a handler
// table here take their list from it; the others (plugins, and groups the shell answers
// "not found") are listed here.
std::vector<Group> allowed_groups() {
  return {
      {"app", app_commands()},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
        "reset", "save", "set", "values"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", webview_commands()},
      {"window", window_commands()},
  };
}

CommandGrants build_allowed() {
  // Every name gets this same single grant: local context, the main window label used as a glob
  // pattern, and no web-view patterns, so a web-view label never widens it.
  const Grant local_main{ExecutionContext::Local, {std::string(kMainWindowLabel)}, {}};
  CommandGrants map;
  // `emplace` keeps the first entry for a key, so a command listed twice still has one grant; for
  // example, group "path" with "join" yields the key "plugin:path|join".
  for (const auto& group : allowed_groups())
    for (auto command : group.commands)
      map.emplace(fmt::format("{}{}|{}", PLUGIN_PREFIX, group.name, command),
                  std::vector<Grant>{local_main});
  return map;
}

bool grant_matches(const Grant& grant, std::string_view window_label, bool local_origin,
                   std::string_view webview_label) {
  // A remote page never matches a Local grant, whatever its labels.
  const auto caller_context = local_origin ? ExecutionContext::Local : ExecutionContext::Remote;
  if (grant.context != caller_context)
    return false;
  // A window pattern or a web-view pattern is enough on its own; a grant whose lists are both
  // empty matches no caller.
  for (const auto& pattern : grant.windows)
    if (glob_match(pattern, window_label))
      return true;
  for (const auto& pattern : grant.webviews)
    if (glob_match(pattern, webview_label))
      return true;
  return false;
}

bool any_grant_matches(const CommandGrants& map, std::string_view name,
                       std::string_view window_label, bool local_origin,
                       std::string_view webview_label) {
  // The lookup uses the exact full name, and the transparent `std::less<>` searches with the view
  // without building a string.
  const auto it = map.find(name);
  if (it == map.end())
    return false;
  // An unknown name or an empty grant list gives false.
  for (const auto& grant : it->second)
    if (grant_matches(grant, window_label, local_origin, webview_label))
      return true;
  return false;
}

// A scope value that is not an object, lacks `url`, or holds a non-string `url` never matches.
bool scope_value_matches(const nlohmann::json& value, std::string_view url) {
  if (!value.is_object())
    return false;
  const auto it = value.find("url");
  return it != value.end() && it->is_string() && glob_match(it->get_ref<const std::string&>(), url);
}

}  // namespace

const CommandGrants& allowed_commands() {
  // Function-local static initialization runs once, even across threads; after that the map is
  // only read.
  static const CommandGrants map = build_allowed();
  return map;
}

const CommandGrants& denied_commands() {
  // Always empty, so the deny side of `check_plugin_command` refuses nothing.
  static const CommandGrants map;
  return map;
}

const Scope* global_scope(std::string_view plugin) {
  // Each element becomes a JSON object {"url": pattern}; the second member, the denied list, is
  // empty.
  static const Scope opener{
      {
          {{"url", "mailto:*"}},
          {{"url", "tel:*"}},
          {{"url", "http://*"}},
          {{"url", "https://*"}},
      },
      {},
  };
  // Any other plugin name has no global scope.
  return plugin == "opener" ? &opener : nullptr;
}

Route route_command(std::string_view name) {
  // Names without the prefix go to the dispatcher unchecked. The channel command also starts with
  // the prefix, so it is tested only after that.
  if (!name.starts_with(PLUGIN_PREFIX))
    return Route::Dispatcher;
  if (name == CHANNEL_DATA_COMMAND)
    return Route::ChannelData;
  return Route::Plugin;
}

std::string acl_refusal(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

std::expected<void, std::string> check_plugin_command(std::string_view name,
                                                      std::string_view window_label,
                                                      bool local_origin,
                                                      std::string_view webview_label) {
  // The deny check runs first and wins. For example, "plugin:path|join" from window "main" with a
  // local origin passes, and the same call from a remote page is refused.
  if (any_grant_matches(denied_commands(), name, window_label, local_origin, webview_label) ||
      !any_grant_matches(allowed_commands(), name, window_label, local_origin, webview_label))
    return std::unexpected(acl_refusal(name));
  return {};
}

std::optional<PluginCommand> split_plugin_command(std::string_view name) {
  if (!name.starts_with(PLUGIN_PREFIX))
    return std::nullopt;
  const auto rest = name.substr(PLUGIN_PREFIX.size());
  // `find` stops at the first '|', so "plugin:a|b|c" gives group "a" and command "b|c";
  // "plugin:|x" still returns an empty group.
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos)
    return std::nullopt;
  // Both views borrow `name`'s storage and are valid only while it is.
  return PluginCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: the last "*" seen and the text position it
  // has absorbed up to. Linear in practice, never exponential.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    // A star records where it is and the text offset it starts absorbing from; it consumes no text
    // yet.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

bool opener_url_allowed(std::string_view url) {
  const Scope* scope = global_scope("opener");
  if (scope == nullptr)
    return false;
  for (const auto& value : scope->denied)
    if (scope_value_matches(value, url))
      return false;
  for (const auto& value : scope->allowed)
    if (scope_value_matches(value, url))
      return true;
  return false;
}

}  // namespace launcher_shell::permissions
