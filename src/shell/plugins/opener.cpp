/*
 * Provides the opener plugin. `open_url` checks an address against the opener permission and hands
 * it to the desktop's default handler through GIO. `reveal_item_in_dir` asks the session bus file
 * manager to show the items, and opens the first item's folder when that fails. Both async paths
 * move the call's responder into a heap object passed as callback data, and the callback takes it
 * back into a `unique_ptr`, so each responder is answered once and freed. The script from
 * `page_script` turns qualifying link clicks into `open_url` invokes.
 */
#include "shell/plugins/opener.h"

#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <gio/gio.h>

#include "commands/args.h"
#include "shell/gref.h"
#include "shell/permissions.h"

namespace launcher_shell {

namespace args = launcher_lib::commands::args;

namespace {

// Listens in the capture phase and skips clicks already handled or made with a button other than
// the primary one. It walks up from the target to the nearest anchor with an href and resolves it
// against the page address. Only for the four listed schemes does it cancel the navigation and
// invoke `open_url`. A rejected invoke, such as a denied address, is swallowed so the page sees no
// unhandled rejection.
constexpr std::string_view kLinkScript = R"JS((function () {
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0) return;
    let a = e.target;
    while (a && !(a.tagName === "A" && a.href)) a = a.parentElement;
    if (!a) return;
    const blank = a.target === "_blank" && !e.metaKey && !e.altKey;
    if (!blank && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(a.href, window.location.href); } catch (_) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.__SHELL__.invoke("plugin:opener|open_url", { url: url.href }).catch(function () {});
  }, true);
})();
)JS";

// Carries the responder through the async launch; `launch_uri` allocates it and `on_launched`
// deletes it.
struct Launch {
  launcher_lib::Responder responder;
};

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  // Ownership is taken back first so the `Launch` is freed on every path, and the `GError` goes
  // into a `GRef` for the same reason.
  std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
  GError* raw = nullptr;
  const bool launched = g_app_info_launch_default_for_uri_finish(result, &raw);
  GRef<GError> error(raw);
  if (launched)
    launch->responder.resolve(nullptr);
  else
    launch->responder.reject(error ? error->message : "Failed to open");
}

void launch_uri(const std::string& uri, launcher_lib::Responder responder) {
  // Runs with no launch context and no cancellable.
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_launched,
                                          new Launch{std::move(responder)});
}

class Opener : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::string_view page_script() const override { return kLinkScript; }

  // Returns true for both owned commands even when it rejects, since the call has been answered
  // here; false leaves other commands to other plugins.
  bool handle(PluginCall& call) override {
    if (call.command == "open_url") {
      auto url = args::string(call.args, "url", call.command);
      if (!url) {
        call.responder.reject(url.error());
      } else if (!permissions::opener_url_allowed(*url)) {
        call.responder.reject(fmt::format("Not allowed to open url {}", *url));
      } else {
        launch_uri(*url, std::move(call.responder));
      }
      return true;
    }
    if (call.command == "reveal_item_in_dir") {
      std::expected<std::vector<std::string>, std::string> paths;
      // "paths" wins over "path": when the object has a paths key, that list is used even if path
      // is also given. Otherwise a single path becomes a one-element list, and its own argument
      // error is reported unchanged.
      if (call.args.is_object() && call.args.contains("paths")) {
        paths = args::strings(call.args, "paths", call.command);
      } else if (auto one = args::string(call.args, "path", call.command)) {
        paths = std::vector<std::string>{*one};
      } else {
        paths = std::unexpected(one.error());
      }
      if (!paths) {
        call.responder.reject(paths.error());
        return true;
      }
      reveal(*paths, std::move(call.responder));
      return true;
    }
    return false;
  }

 private:
  struct Reveal {
    std::vector<std::string> uris;
    launcher_lib::Responder responder;
  };

  // Asks the file manager to show the items selected; without one on the session bus, opens
  // the folder of the first item.
  static void reveal(const std::vector<std::string>& paths, launcher_lib::Responder responder) {
    namespace fs = std::filesystem;
    // Rejecting an empty list here is what lets `open_parent` take `front()`.
    if (paths.empty()) {
      responder.reject("no path to reveal");
      return;
    }
    auto reveal = std::make_unique<Reveal>();
    for (const auto& p : paths) {
      std::error_code ec;
      // Each path is made absolute against the current directory and must exist. The first missing
      // one rejects the whole call before any bus request is made.
      fs::path abs = fs::absolute(p, ec);
      if (ec || !fs::exists(abs, ec)) {
        responder.reject(fmt::format("Failed to reveal {}: path does not exist", p));
        return;
      }
      GRef<gchar> uri(g_filename_to_uri(abs.c_str(), nullptr, nullptr));
      reveal->uris.push_back(uri ? uri.get() : "");
    }
    // The responder moves into `Reveal` only after every check has passed; the earlier rejects
    // answer through it directly.
    reveal->responder = std::move(responder);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& u : reveal->uris)
      g_variant_builder_add(&items, "s", u.c_str());
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) {
      // The builder is never handed to `g_variant_new` on this path, so it is cleared here.
      g_variant_builder_clear(&items);
      open_parent(std::move(reveal));
      return;
    }
    // `ShowItems` takes the URI list and an empty startup id, with a 5000 ms timeout. `reveal` is
    // released as user data and reclaimed in `on_show_items`.
    g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1",
                           "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                           "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items, reveal.release());
  }

  static void on_show_items(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GError* raw = nullptr;
    GRef<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
    GRef<GError> error(raw);
    // Any reply counts as success; any bus error, including a timeout, falls back to opening the
    // folder.
    if (reply) {
      reveal->responder.resolve(nullptr);
      return;
    }
    open_parent(std::move(reveal));
  }

  static void open_parent(std::unique_ptr<Reveal> reveal) {
    // Opens the directory holding the first item, or the item itself when it has no parent, such
    // as the root; the other items are not used.
    GRef<GFile> file(g_file_new_for_uri(reveal->uris.front().c_str()));
    GRef<GFile> parent(g_file_get_parent(file.get()));
    GRef<gchar> uri(g_file_get_uri(parent ? parent.get() : file.get()));
    launch_uri(uri.get(), std::move(reveal->responder));
  }
};

}  // namespace

PluginPtr make_opener_plugin() {
  return std::make_unique<Opener>();
}

}  // namespace launcher_shell
