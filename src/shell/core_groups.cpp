/*
 * Implements the app, window and webview command groups as plugins. Each one finds the call's
 * command in a constant name-to-handler table and answers through the call's responder. A `handle`
 * that returns false means the group does not know the command, and any other outcome, resolve or
 * reject, returns true. The same tables give the name lists returned by `*_commands()`. Window
 * commands read the window, widget, GDK window, display, scale factor and state once into a
 * `WindowCall`, and sizes and positions are reported multiplied by the widget's scale factor.
 * `add_core_groups` registers these groups together with the event and path groups.
 */
#include "shell/core_groups.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands/args.h"
#include "shell/gref.h"
#include "shell/path_group.h"
#include "shell/shell.h"

namespace launcher_shell {

namespace args = launcher_lib::commands::args;

namespace {

using nlohmann::json;

// One command of a group's handler table, and the table's search. A group lists each command
// once, in its table; the permission set grants from the same list (`*_commands()`).
template <class Run>
struct Entry {
  std::string_view name;
  Run run;
};

// Linear search in table order that returns the first entry with the name, or nullptr, which makes
// the group's `handle` return false. A repeated name would leave its later entry unreachable.
template <class Run, std::size_t N>
const Entry<Run>* find(const Entry<Run> (&table)[N], std::string_view name) {
  for (const auto& entry : table)
    if (entry.name == name)
      return &entry;
  return nullptr;
}

// Names in table order, one per entry.
template <class Run, std::size_t N>
std::vector<std::string_view> names(const Entry<Run> (&table)[N]) {
  std::vector<std::string_view> out;
  for (const auto& entry : table)
    out.push_back(entry.name);
  return out;
}

using AppRun = json (*)(const AppContext&);

// Every handler here only reads the context, so app commands always resolve and never reject.
constexpr Entry<AppRun> kAppCommands[] = {
    {"bundle_type", [](const AppContext& ctx) { return json(ctx.bundle_type); }},
    {"identifier", [](const AppContext& ctx) { return json(ctx.identifier); }},
    {"name", [](const AppContext& ctx) { return json(ctx.package.name); }},
    // The application emits no application-level events of its own; a listener is accepted
    // and never called.
    {"register_listener", [](const AppContext&) { return json(nullptr); }},
    {"remove_listener", [](const AppContext&) { return json(nullptr); }},
    {"version",
     [](const AppContext& ctx) {
       const auto& v = ctx.package.version;
       // A version of {1, 4, 0} is answered as the string "1.4.0".
       return json(fmt::format("{}.{}.{}", v.major, v.minor, v.patch));
     }},
    {"shell_version", [](const AppContext&) { return json(std::string(kShellVersion)); }},
};

class AppGroup : public Plugin {
 public:
  explicit AppGroup(Shell& shell) : shell_(shell) {}
  std::string_view name() const override { return "app"; }
  bool handle(PluginCall& call) override {
    const auto* command = find(kAppCommands, call.command);
    if (!command)
      return false;
    call.responder.resolve(command->run(shell_.context()));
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

// A null monitor gives JSON null. Geometry and work area are in logical units and are multiplied
// by the monitor's own scale: a 1920 x 1080 monitor at scale 2 reports 3840 x 2160. The name is
// the model string, or null when there is none.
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
  // Checked from button 1 upward, so with buttons 1 and 3 both held the result is 1.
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
  // An unrealized view has no GDK window to address the event to, so no release is sent.
  GdkWindow* window = gtk_widget_get_window(view);
  if (!window)
    return;
  // The GRef frees the event when the function returns, and freeing it drops the window reference
  // taken below.
  GRef<GdkEvent> release(gdk_event_new(GDK_BUTTON_RELEASE));
  int x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  GdkEventButton& b = release->button;
  b.window = GDK_WINDOW(g_object_ref(window));  // the event's to release
  b.send_event = TRUE;
  b.time = GDK_CURRENT_TIME;
  // The view-relative position is the root position minus the window origin. A pointer at root
  // (500, 300) over an origin of (100, 50) gives (400, 250).
  b.x = x_root - x;
  b.y = y_root - y;
  b.x_root = x_root;
  b.y_root = y_root;
  b.state = state;
  b.button = static_cast<guint>(button);
  // The device is attached so the release is matched to the pointer that pressed.
  gdk_event_set_device(release.get(), pointer);
  // Delivered straight to the view's handlers, without going through the event queue.
  gtk_widget_event(view, release.get());
}

// What a window command works on, read once per call.
struct WindowCall {
  Shell& shell;
  std::string_view command;
  const json& args;
  GtkWindow* window;
  GtkWidget* widget;
  GdkWindow* gdk;  // null until the window is realized
  GdkDisplay* display;
  int scale;
  GdkWindowState state;
};

using Result = std::expected<json, std::string>;
using WindowRun = Result (*)(const WindowCall&);

// Inner size, or any size before the window is realized, is the widget's allocation. Outer size is
// the frame extents, which include decorations drawn by the window manager.
json window_size(const WindowCall& c, bool outer) {
  int width = 0, height = 0;
  if (!outer || !c.gdk) {
    width = gtk_widget_get_allocated_width(c.widget);
    height = gtk_widget_get_allocated_height(c.widget);
  } else {
    GdkRectangle frame;
    gdk_window_get_frame_extents(c.gdk, &frame);
    width = frame.width;
    height = frame.height;
  }
  return size_json(width * c.scale, height * c.scale);
}

// Before the window is realized, both the inner and outer position are (0, 0).
json window_position(const WindowCall& c, bool outer) {
  int x = 0, y = 0;
  if (c.gdk && !outer) {
    gdk_window_get_origin(c.gdk, &x, &y);
  } else if (c.gdk) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(c.gdk, &frame);
    x = frame.x;
    y = frame.y;
  }
  return pos_json(x * c.scale, y * c.scale);
}

// The point is in device pixels, and each monitor's geometry is scaled by that monitor's own
// factor before comparing. With a monitor at x 1920 sized 1920 x 1080 at scale 1, the point (2000,
// 500) falls in it. Right and bottom edges are exclusive. The first match wins, and no match gives
// null.
Result monitor_from_point(const WindowCall& c) {
  auto x = args::number(c.args, "x", c.command);
  if (!x)
    return std::unexpected(x.error());
  auto y = args::number(c.args, "y", c.command);
  if (!y)
    return std::unexpected(y.error());
  for (int i = 0; i < gdk_display_get_n_monitors(c.display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(c.display, i);
    GdkRectangle geo;
    gdk_monitor_get_geometry(m, &geo);
    int s = gdk_monitor_get_scale_factor(m);
    if (*x >= geo.x * s && *x < (geo.x + geo.width) * s && *y >= geo.y * s &&
        *y < (geo.y + geo.height) * s)
      return monitor_json(m);
  }
  return json(nullptr);
}

json theme(const WindowCall&) {
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
               "gtk-theme-name", &name, nullptr);
  GRef<gchar> theme(name);
  // Dark when the dark-theme preference is set, or when the theme name ends in "-dark":
  // "Adwaita-dark" counts as dark, "Adwaita" as light. A null name with no preference gives light.
  bool is_dark = dark || (theme && std::string_view(theme.get()).ends_with("-dark"));
  return json(is_dark ? "dark" : "light");
}

json start_dragging(const WindowCall& c) {
  // Hand the move to the window manager from where the pointer is now, with the button
  // that is held: the move lasts while that button is down, so a middle or right press
  // drags as well. With no button held any more there is nothing to drag.
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(c.display));
  int x = 0, y = 0;
  GdkModifierType held{};
  // With no pointer or no GDK window, `held` stays empty and the button check below finds none.
  if (pointer && c.gdk) {
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gdk_device_get_state(pointer, c.gdk, nullptr, &held);
  }
  if (int button = held_button(held)) {
    // The move is started before the synthetic release, so the window manager already owns the
    // press when the view is told it ended.
    gtk_window_begin_move_drag(c.window, button, x, y, GDK_CURRENT_TIME);
    if (WebKitWebView* view = c.shell.view())
      release_in_view(GTK_WIDGET(view), pointer, button, held, x, y);
  }
  return json(nullptr);
}

json state_is(const WindowCall& c, GdkWindowState flag) {
  return json((c.state & flag) != 0);
}

// Answered from live GTK state at call time. Only `monitor_from_point` can reject, and only for
// its "x" and "y" arguments.
constexpr Entry<WindowRun> kWindowCommands[] = {
    {"available_monitors",
     [](const WindowCall& c) -> Result {
       json list = json::array();
       for (int i = 0; i < gdk_display_get_n_monitors(c.display); ++i)
         list.push_back(monitor_json(gdk_display_get_monitor(c.display, i)));
       return list;
     }},
    {"close",
     [](const WindowCall& c) -> Result {
       gtk_window_close(c.window);
       return json(nullptr);
     }},
    {"current_monitor",
     [](const WindowCall& c) -> Result {
       // Null before the window is realized.
       return monitor_json(c.gdk ? gdk_display_get_monitor_at_window(c.display, c.gdk) : nullptr);
     }},
    {"cursor_position",
     [](const WindowCall& c) -> Result {
       GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(c.display));
       int x = 0, y = 0;
       if (pointer)
         gdk_device_get_position(pointer, nullptr, &x, &y);
       // Root pointer position multiplied by this window's scale, not by the scale of the monitor
       // under the pointer.
       return pos_json(x * c.scale, y * c.scale);
     }},
    {"get_all_windows",
     [](const WindowCall& c) -> Result { return json::array({c.shell.context().window.label}); }},
    {"inner_position", [](const WindowCall& c) -> Result { return window_position(c, false); }},
    {"inner_size", [](const WindowCall& c) -> Result { return window_size(c, false); }},
    {"internal_toggle_maximize",
     [](const WindowCall& c) -> Result {
       // Toggles only when resizable, the same test that `is_maximizable` reports, and does
       // nothing otherwise.
       if (gtk_window_get_resizable(c.window)) {
         if (c.state & GDK_WINDOW_STATE_MAXIMIZED)
           gtk_window_unmaximize(c.window);
         else
           gtk_window_maximize(c.window);
       }
       return json(nullptr);
     }},
    {"is_always_on_top",
     [](const WindowCall& c) -> Result { return state_is(c, GDK_WINDOW_STATE_ABOVE); }},
    {"is_closable",
     [](const WindowCall& c) -> Result {
       return json(static_cast<bool>(gtk_window_get_deletable(c.window)));
     }},
    {"is_decorated",
     [](const WindowCall& c) -> Result {
       return json(static_cast<bool>(gtk_window_get_decorated(c.window)));
     }},
    {"is_enabled",
     [](const WindowCall& c) -> Result {
       return json(static_cast<bool>(gtk_widget_get_sensitive(c.widget)));
     }},
    {"is_focused",
     [](const WindowCall& c) -> Result {
       return json(static_cast<bool>(gtk_window_is_active(c.window)));
     }},
    {"is_fullscreen",
     [](const WindowCall& c) -> Result { return state_is(c, GDK_WINDOW_STATE_FULLSCREEN); }},
    {"is_maximizable",
     [](const WindowCall& c) -> Result {
       return json(static_cast<bool>(gtk_window_get_resizable(c.window)));
     }},
    {"is_maximized",
     [](const WindowCall& c) -> Result { return state_is(c, GDK_WINDOW_STATE_MAXIMIZED); }},
    {"is_minimizable", [](const WindowCall&) -> Result { return json(true); }},
    {"is_minimized",
     [](const WindowCall& c) -> Result { return state_is(c, GDK_WINDOW_STATE_ICONIFIED); }},
    {"is_resizable",
     [](const WindowCall& c) -> Result {
       return json(static_cast<bool>(gtk_window_get_resizable(c.window)));
     }},
    {"is_visible",
     [](const WindowCall& c) -> Result {
       return json(static_cast<bool>(gtk_widget_get_visible(c.widget)));
     }},
    {"monitor_from_point", monitor_from_point},
    {"outer_position", [](const WindowCall& c) -> Result { return window_position(c, true); }},
    {"outer_size", [](const WindowCall& c) -> Result { return window_size(c, true); }},
    {"primary_monitor",
     [](const WindowCall& c) -> Result {
       GdkMonitor* primary = gdk_display_get_primary_monitor(c.display);
       // Falls back to monitor 0 when the display names no primary monitor.
       return monitor_json(primary ? primary : gdk_display_get_monitor(c.display, 0));
     }},
    {"scale_factor",
     [](const WindowCall& c) -> Result { return json(static_cast<double>(c.scale)); }},
    {"start_dragging", [](const WindowCall& c) -> Result { return start_dragging(c); }},
    {"theme", [](const WindowCall& c) -> Result { return theme(c); }},
    {"title",
     [](const WindowCall& c) -> Result {
       const gchar* title = gtk_window_get_title(c.window);
       // A window without a title answers "" rather than null.
       return json(title ? title : "");
     }},
};

class WindowGroup : public Plugin {
 public:
  explicit WindowGroup(Shell& shell) : shell_(shell) {}
  std::string_view name() const override { return "window"; }

  // An unknown command returns false so another group may take it. A "label" of the wrong type, or
  // one other than the window's configured label, is rejected, and an absent label means the one
  // window.
  bool handle(PluginCall& call) override {
    const auto* command = find(kWindowCommands, call.command);
    if (!command)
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
    GtkWidget* widget = GTK_WIDGET(w);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const WindowCall window_call{shell_,
                                 call.command,
                                 call.args,
                                 w,
                                 widget,
                                 gdk,
                                 gtk_widget_get_display(widget),
                                 gtk_widget_get_scale_factor(widget),
                                 gdk ? gdk_window_get_state(gdk) : GdkWindowState(0)};
    auto result = command->run(window_call);
    if (result)
      call.responder.resolve(std::move(*result));
    else
      call.responder.reject(result.error());
    return true;
  }

 private:
  Shell& shell_;
};

using WebviewRun = json (*)(WebKitWebView*, const std::string& label);

// The allocation's origin scaled by the view's scale factor. The window name argument is ignored.
json webview_position(WebKitWebView* view, const std::string&) {
  GtkWidget* widget = GTK_WIDGET(view);
  int scale = gtk_widget_get_scale_factor(widget);
  GtkAllocation alloc;
  gtk_widget_get_allocation(widget, &alloc);
  return pos_json(alloc.x * scale, alloc.y * scale);
}

json webview_size(WebKitWebView* view, const std::string&) {
  GtkWidget* widget = GTK_WIDGET(view);
  int scale = gtk_widget_get_scale_factor(widget);
  return size_json(gtk_widget_get_allocated_width(widget) * scale,
                   gtk_widget_get_allocated_height(widget) * scale);
}

// Developer extras are switched on before every toggle, so the inspector can open. The inspector
// has a web view of its own only while it is open, and that decides whether to close it or show
// it.
json toggle_devtools(WebKitWebView* view, const std::string&) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  if (webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
  return json(nullptr);
}

// There is one webview, and its label and window label are both the window's configured label.
constexpr Entry<WebviewRun> kWebviewCommands[] = {
    {"get_all_webviews",
     [](WebKitWebView*, const std::string& label) {
       return json::array({{{"label", label}, {"windowLabel", label}}});
     }},
    {"internal_toggle_devtools", toggle_devtools},
    {"webview_position", webview_position},
    {"webview_size", webview_size},
};

class WebviewGroup : public Plugin {
 public:
  explicit WebviewGroup(Shell& shell) : shell_(shell) {}
  std::string_view name() const override { return "webview"; }
  bool handle(PluginCall& call) override {
    const auto* command = find(kWebviewCommands, call.command);
    if (!command)
      return false;
    WebKitWebView* view = shell_.view();
    // With no view yet, every known webview command is rejected, not passed on.
    if (!view) {
      call.responder.reject("webview not found");
      return true;
    }
    call.responder.resolve(command->run(view, shell_.context().window.label));
    return true;
  }

 private:
  Shell& shell_;
};

}  // namespace

std::vector<std::string_view> app_commands() {
  return names(kAppCommands);
}

std::vector<std::string_view> window_commands() {
  return names(kWindowCommands);
}

std::vector<std::string_view> webview_commands() {
  return names(kWebviewCommands);
}

// All five groups are added on every call. The path group is the only one built without the shell.
void add_core_groups(Shell& shell, PluginHost& host) {
  host.add(std::make_unique<AppGroup>(shell));
  host.add(make_event_group(shell.events()));
  host.add(std::make_unique<WindowGroup>(shell));
  host.add(std::make_unique<WebviewGroup>(shell));
  host.add(make_path_group());
}

}  // namespace launcher_shell
