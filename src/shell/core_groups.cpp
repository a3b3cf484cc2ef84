// The shell's command groups that need the window: app, window, webview (and path/event
// from their own files).
#include <fmt/format.h>

#include "commands/args.h"
#include "shell/gref.h"
#include "shell/path_group.h"
#include "shell/shell.h"

namespace launcher_shell {

namespace args = launcher_lib::commands::args;

namespace {

using nlohmann::json;

class AppGroup : public Plugin {
 public:
  explicit AppGroup(Shell& shell) : shell_(shell) {}
  std::string_view name() const override { return "app"; }
  bool handle(PluginCall& call) override {
    const AppContext& ctx = shell_.context();
    const auto& v = ctx.package.version;
    const std::string& c = call.command;
    if (c == "name")
      call.responder.resolve(ctx.package.name);
    else if (c == "version")
      call.responder.resolve(fmt::format("{}.{}.{}", v.major, v.minor, v.patch));
    else if (c == "identifier")
      call.responder.resolve(ctx.identifier);
    else if (c == "bundle_type")
      call.responder.resolve(ctx.bundle_type);
    else if (c == "shell_version")
      call.responder.resolve(std::string(kShellVersion));
    else if (c == "register_listener" || c == "remove_listener")
      // The application emits no application-level events of its own; a listener is
      // accepted and never called.
      call.responder.resolve(nullptr);
    else
      return false;
    return true;
  }

 private:
  Shell& shell_;
};

json size_json(int w, int h) {
  return {{"width", w}, {"height", h}};
}
json pos_json(int x, int y) {
  return {{"x", x}, {"y", y}};
}

json monitor_json(GdkMonitor* m) {
  if (!m)
    return nullptr;
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? json(model) : json(nullptr)},
          {"size", size_json(geo.width * scale, geo.height * scale)},
          {"position", pos_json(geo.x * scale, geo.y * scale)},
          {"workArea",
           {{"position", pos_json(work.x * scale, work.y * scale)},
            {"size", size_json(work.width * scale, work.height * scale)}}},
          {"scaleFactor", scale}};
}

// The lowest mouse button held in `state`, or 0.
int held_button(GdkModifierType state) {
  constexpr GdkModifierType kMasks[] = {GDK_BUTTON1_MASK, GDK_BUTTON2_MASK, GDK_BUTTON3_MASK};
  for (int i = 0; i < 3; ++i)
    if (state & kMasks[i])
      return i + 1;
  return 0;
}

// Ends the press of `button` in `view` as a release there would: once the press is handed to a
// window move, its release goes to the move and never to the view, and the web engine would
// go on taking the button for held and misread the presses that follow.
void release_in_view(GtkWidget* view, GdkDevice* pointer, int button, GdkModifierType state,
                     int x_root, int y_root) {
  GdkWindow* window = gtk_widget_get_window(view);
  if (!window)
    return;
  GRef<GdkEvent> release(gdk_event_new(GDK_BUTTON_RELEASE));
  int x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  GdkEventButton& b = release->button;
  b.window = GDK_WINDOW(g_object_ref(window));  // the event's to release
  b.send_event = TRUE;
  b.time = GDK_CURRENT_TIME;
  b.x = x_root - x;
  b.y = y_root - y;
  b.x_root = x_root;
  b.y_root = y_root;
  b.state = state;
  b.button = static_cast<guint>(button);
  gdk_event_set_device(release.get(), pointer);
  gtk_widget_event(view, release.get());
}

class WindowGroup : public Plugin {
 public:
  explicit WindowGroup(Shell& shell) : shell_(shell) {}
  std::string_view name() const override { return "window"; }

  bool handle(PluginCall& call) override {
    if (!known(call.command))
      return false;
    auto label = args::optional_string(call.args, "label", call.command);
    if (!label) {
      call.responder.reject(label.error());
      return true;
    }
    GtkWindow* w = shell_.window();
    if (!w || (*label && **label != shell_.context().window.label)) {
      call.responder.reject("window not found");
      return true;
    }
    auto result = run(call.command, call.args, w);
    if (result)
      call.responder.resolve(std::move(*result));
    else
      call.responder.reject(result.error());
    return true;
  }

 private:
  static bool known(std::string_view c) {
    static constexpr std::string_view kCommands[] = {
        "available_monitors", "close",          "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position", "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",    "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",  "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",   "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position", "outer_size",      "primary_monitor",
        "scale_factor",       "start_dragging", "theme",           "title"};
    for (auto k : kCommands)
      if (k == c)
        return true;
    return false;
  }

  std::expected<json, std::string> run(std::string_view c, const json& a, GtkWindow* w) {
    GtkWidget* widget = GTK_WIDGET(w);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    int scale = gtk_widget_get_scale_factor(widget);
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (c == "title")
      return json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    if (c == "get_all_windows")
      return json::array({shell_.context().window.label});
    if (c == "scale_factor")
      return json(static_cast<double>(scale));
    if (c == "inner_size" || c == "outer_size") {
      int width = 0, height = 0;
      if (c == "inner_size" || !gdk) {
        width = gtk_widget_get_allocated_width(widget);
        height = gtk_widget_get_allocated_height(widget);
      } else {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        width = frame.width;
        height = frame.height;
      }
      return size_json(width * scale, height * scale);
    }
    if (c == "inner_position" || c == "outer_position") {
      int x = 0, y = 0;
      if (gdk && c == "inner_position") {
        gdk_window_get_origin(gdk, &x, &y);
      } else if (gdk) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        x = frame.x;
        y = frame.y;
      }
      return pos_json(x * scale, y * scale);
    }
    if (c == "is_decorated")
      return json(static_cast<bool>(gtk_window_get_decorated(w)));
    if (c == "is_resizable")
      return json(static_cast<bool>(gtk_window_get_resizable(w)));
    if (c == "is_closable")
      return json(static_cast<bool>(gtk_window_get_deletable(w)));
    if (c == "is_maximizable")
      return json(static_cast<bool>(gtk_window_get_resizable(w)));
    if (c == "is_minimizable")
      return json(true);
    if (c == "is_maximized")
      return json((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
    if (c == "is_minimized")
      return json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (c == "is_fullscreen")
      return json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (c == "is_always_on_top")
      return json((state & GDK_WINDOW_STATE_ABOVE) != 0);
    if (c == "is_focused")
      return json(static_cast<bool>(gtk_window_is_active(w)));
    if (c == "is_visible")
      return json(static_cast<bool>(gtk_widget_get_visible(widget)));
    if (c == "is_enabled")
      return json(static_cast<bool>(gtk_widget_get_sensitive(widget)));
    if (c == "theme") {
      gboolean dark = FALSE;
      gchar* name = nullptr;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                   "gtk-theme-name", &name, nullptr);
      GRef<gchar> theme(name);
      bool is_dark = dark || (theme && std::string_view(theme.get()).ends_with("-dark"));
      return json(is_dark ? "dark" : "light");
    }
    if (c == "current_monitor")
      return monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr);
    if (c == "primary_monitor")
      return monitor_json(gdk_display_get_primary_monitor(display)
                              ? gdk_display_get_primary_monitor(display)
                              : gdk_display_get_monitor(display, 0));
    if (c == "available_monitors") {
      json list = json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      return list;
    }
    if (c == "monitor_from_point") {
      auto x = args::number(a, "x", c);
      if (!x)
        return std::unexpected(x.error());
      auto y = args::number(a, "y", c);
      if (!y)
        return std::unexpected(y.error());
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle geo;
        gdk_monitor_get_geometry(m, &geo);
        int s = gdk_monitor_get_scale_factor(m);
        if (*x >= geo.x * s && *x < (geo.x + geo.width) * s && *y >= geo.y * s &&
            *y < (geo.y + geo.height) * s)
          return monitor_json(m);
      }
      return json(nullptr);
    }
    if (c == "cursor_position") {
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      if (pointer)
        gdk_device_get_position(pointer, nullptr, &x, &y);
      return pos_json(x * scale, y * scale);
    }
    if (c == "internal_toggle_maximize") {
      if (gtk_window_get_resizable(w)) {
        if (state & GDK_WINDOW_STATE_MAXIMIZED)
          gtk_window_unmaximize(w);
        else
          gtk_window_maximize(w);
      }
      return json(nullptr);
    }
    if (c == "start_dragging") {
      // Hand the move to the window manager from where the pointer is now, with the button
      // that is held: the move lasts while that button is down, so a middle or right press
      // drags as well. With no button held any more there is nothing to drag.
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      GdkModifierType held{};
      if (pointer && gdk) {
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gdk_device_get_state(pointer, gdk, nullptr, &held);
      }
      if (int button = held_button(held)) {
        gtk_window_begin_move_drag(w, button, x, y, GDK_CURRENT_TIME);
        if (WebKitWebView* view = shell_.view())
          release_in_view(GTK_WIDGET(view), pointer, button, held, x, y);
      }
      return json(nullptr);
    }
    if (c == "close") {
      gtk_window_close(w);
      return json(nullptr);
    }
    return std::unexpected(fmt::format("Command {} not found", c));
  }

  Shell& shell_;
};

class WebviewGroup : public Plugin {
 public:
  explicit WebviewGroup(Shell& shell) : shell_(shell) {}
  std::string_view name() const override { return "webview"; }
  bool handle(PluginCall& call) override {
    const std::string& c = call.command;
    if (c != "get_all_webviews" && c != "internal_toggle_devtools" && c != "webview_position" &&
        c != "webview_size")
      return false;
    WebKitWebView* view = shell_.view();
    const std::string& label = shell_.context().window.label;
    if (!view) {
      call.responder.reject("webview not found");
      return true;
    }
    GtkWidget* widget = GTK_WIDGET(view);
    int scale = gtk_widget_get_scale_factor(widget);
    if (c == "get_all_webviews") {
      call.responder.resolve(json::array({{{"label", label}, {"windowLabel", label}}}));
    } else if (c == "webview_position") {
      GtkAllocation alloc;
      gtk_widget_get_allocation(widget, &alloc);
      call.responder.resolve(pos_json(alloc.x * scale, alloc.y * scale));
    } else if (c == "webview_size") {
      call.responder.resolve(size_json(gtk_widget_get_allocated_width(widget) * scale,
                                       gtk_widget_get_allocated_height(widget) * scale));
    } else {
      WebKitSettings* settings = webkit_web_view_get_settings(view);
      webkit_settings_set_enable_developer_extras(settings, TRUE);
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
      if (webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
      else
        webkit_web_inspector_show(inspector);
      call.responder.resolve(nullptr);
    }
    return true;
  }

 private:
  Shell& shell_;
};

}  // namespace

void add_core_groups(Shell& shell, PluginHost& host) {
  host.add(std::make_unique<AppGroup>(shell));
  host.add(make_event_group(shell.events()));
  host.add(std::make_unique<WindowGroup>(shell));
  host.add(std::make_unique<WebviewGroup>(shell));
  host.add(make_path_group());
}

}  // namespace launcher_shell
