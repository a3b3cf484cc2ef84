#include "shell/shell.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>

#include "shell/page_script.h"
#include "shell/permissions.h"

namespace launcher_shell {

Shell::Shell(AppContext context, PluginHost& host, bool automation)
    : context_(std::move(context)), host_(host), automation_(automation) {
  events_ = std::make_shared<EventHub>(
      [this](std::string_view label, std::string script) { evaluate(label, script); });
  app_ = std::make_shared<HubEmitter>(events_);
}

Shell::~Shell() = default;

std::expected<void, std::string> Shell::start() {
  setup_web_context();
  make_window();
  if (!view_)
    return std::unexpected("failed to create the web view");
  for (const auto& plugin : host_.plugins())
    plugin->on_start(*this);
  load_start_page();
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

void Shell::load_start_page() {
  std::string start = std::string(kAppOrigin) + "/" + context_.window.url;
  webkit_web_view_load_uri(view_, start.c_str());
}

void Shell::setup_web_context() {
  web_context_.reset(webkit_web_context_new());
  WebKitWebContext* context = web_context_.get();
  // The web process runs in its own sandbox; it must be switched on before it starts.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  if (automation_) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    signal_handlers_.connect(context, "automation-started", G_CALLBACK(on_automation_started),
                             this);
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (auto scheme : {kAppScheme, kIpcScheme}) {
    std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
}

void Shell::apply_visual() {
  // Where the page paints nothing the desktop shows through: an RGBA visual whenever the
  // screen has one. Without a compositing manager those pixels show black; one that starts
  // later blends them without the window being made again (re-realizing a toplevel would
  // lose the web view's surface).
  GdkScreen* screen = gtk_widget_get_screen(window_);
  GdkVisual* visual = context_.window.transparent ? gdk_screen_get_rgba_visual(screen) : nullptr;
  gtk_widget_set_visual(window_, visual ? visual : gdk_screen_get_system_visual(screen));
}

void Shell::make_window() {
  const WindowConfig& cfg = context_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(cfg.width),
                              static_cast<int>(cfg.height));
  gtk_window_set_resizable(GTK_WINDOW(window_), cfg.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), cfg.decorations);
  if (cfg.center)
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  if (cfg.transparent) {
    gtk_widget_set_app_paintable(window_, TRUE);
    apply_visual();
    signal_handlers_.connect(gtk_widget_get_screen(window_), "composited-changed",
                             G_CALLBACK(on_composited_changed), this);
  }
  GRef<GdkPixbuf> icon(gdk_pixbuf_new_from_data(context_.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                32, 32, 32 * 4, nullptr, nullptr));
  gtk_window_set_icon(GTK_WINDOW(window_), icon.get());
  signal_handlers_.connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  GRef<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  // The body guard goes first and into every frame, the empty ones a page makes included.
  GRef<WebKitUserScript> guard(webkit_user_script_new(
      std::string(body_guard_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager.get(), guard.get());
  // The shell's page interface and the plugins' page scripts go into the application's own
  // pages only, top frame only.
  const std::string allow = std::string(kAppOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  std::string scripts(shell_page_script());
  for (const auto& plugin : host_.plugins())
    if (auto s = plugin->page_script(); !s.empty()) {
// g++ 12's known false positive: at -O3 it warns -Wrestrict about the memcpy it inlines
// from std::string's operator+(const char*, string&&).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
      scripts += "\n" + std::string(s);
#pragma GCC diagnostic pop
    }
  GRef<WebKitUserScript> script(
      webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
  webkit_user_content_manager_add_script(manager.get(), script.get());
  register_transport(*this, web_context_.get(), manager.get());

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                       "user-content-manager", manager.get(),
                                       "is-controlled-by-automation", automation_, nullptr));
  // Under automation the page's console goes to standard output, so a failed test run can
  // show what the page logged.
  if (automation_)
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_),
                                                                TRUE);
  if (cfg.transparent) {
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  signal_handlers_.connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // `window.close()` in the page, or an automation session closing its browsing context.
  signal_handlers_.connect(view_, "close", G_CALLBACK(on_view_close), this);
  signal_handlers_.connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                           this);
  if (g_getenv("LAUNCHER_REPORT_FIRST_LOAD"))
    signal_handlers_.connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(cfg.width),
                              static_cast<int>(cfg.height));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

bool Shell::view_shows_own_page() const {
  if (!view_)
    return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && std::string_view(uri).starts_with(std::string(kAppOrigin) + "/");
}

void Shell::evaluate(std::string_view label, const std::string& script) {
  if (!view_ || label != context_.window.label)
    return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Shell::send_to_channel(std::uint64_t id, std::string message_json) {
  struct Job {
    Shell* shell;
    std::string script;
  };
  auto* job = new Job{this, "window.__SHELL__&&window.__SHELL__.__run(" + std::to_string(id) + "," +
                                message_json + ");"};
  // One FIFO queue (the main loop's default context) keeps the messages in order.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->shell->evaluate(j->shell->context_.window.label, j->script);
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
}

void Shell::run_plugin_exits() {
  if (exits_done_)
    return;
  exits_done_ = true;
  for (const auto& plugin : host_.plugins())
    plugin->on_exit();
}

void Shell::quit_loop() {
  if (quitting_)
    return;
  quitting_ = true;
  run_plugin_exits();
  gtk_main_quit();
}

void Shell::exit(int code) {
  exit_code_ = code;
  if (window_) {
    GtkWidget* w = window_;
    window_ = nullptr;
    view_ = nullptr;
    gtk_widget_destroy(w);
  }
  quit_loop();
}

void Shell::restart() {
  restart_ = true;
  exit(0);
}

void Shell::on_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  shell->quit_loop();
}

void Shell::on_view_close(WebKitWebView*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (shell->window_)
    gtk_window_close(GTK_WINDOW(shell->window_));
}

// For the start-up benchmark only (`startup` in bench/run.py): one line on standard error
// with the monotonic time at which the first page load finished.
void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (event != WEBKIT_LOAD_FINISHED || shell->first_load_reported_)
    return;
  shell->first_load_reported_ = true;
  std::fprintf(stderr, "first-load-finished %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
  std::fflush(stderr);
}

namespace {

constexpr std::size_t kWebProcessEndsToGiveUp = 3;
constexpr std::chrono::minutes kWebProcessEndsWindow{1};

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    default:
      return "was terminated";
  }
}

}  // namespace

// Without its web process the frameless window keeps its last picture and has no buttons, so
// the page is loaded again (a new process) and rebuilds its state from the core. What the old
// page registered goes with it: its listeners are dropped here, and answers and channel
// messages still addressed to it find no callback in the new page (its ids start afresh at a
// random point). A process that keeps ending is not started for ever: the third end within a
// minute ends the application with a failure.
void Shell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (shell->quitting_ || !shell->view_)
    return;
  const auto now = std::chrono::steady_clock::now();
  auto& ends = shell->web_process_ends_;
  while (!ends.empty() && now - ends.front() >= kWebProcessEndsWindow)
    ends.pop_front();
  ends.push_back(now);
  shell->events_->clear();
  if (ends.size() >= kWebProcessEndsToGiveUp) {
    shell->failure_ =
        fmt::format("the page's web process ended {} times within a minute; the last one {}",
                    ends.size(), termination_reason(reason));
    // Only the loop ends here: destroying the view inside its own signal would crash the
    // engine, and the process ends right after the plugins' exits anyway.
    shell->exit_code_ = 1;
    shell->quit_loop();
    return;
  }
  std::fprintf(stderr, "the page's web process %s; loading the page again\n",
               termination_reason(reason));
  std::fflush(stderr);
  shell->load_start_page();
}

void Shell::on_composited_changed(GdkScreen*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  // Compositing came or went: paint again so the unpainted areas are blended (or black).
  if (shell->window_)
    gtk_widget_queue_draw(shell->window_);
}

namespace {

// The application's own pages; an empty document (about:blank) is not one of them.
bool own_uri(std::string_view uri) {
  return uri.starts_with(std::string(kAppOrigin) + "/") || uri == kAppOrigin;
}

// Hands an address to the user's default program when the opener's scope allows it.
void open_outside(std::string_view uri) {
  if (!permissions::opener_url_allowed(uri))
    return;
  std::string u(uri);
  g_app_info_launch_default_for_uri(u.c_str(), nullptr, nullptr);
}

}  // namespace

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string_view uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_uri(uri))
    return FALSE;  // the default: allow
  // Another origin (top level or a frame) or a new window: never in the launcher window. A
  // link the user clicked goes to the default browser instead.
  if (webkit_navigation_action_is_user_gesture(action) &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
    open_outside(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  GRef<WebKitApplicationInfo> info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), "launcher");
  const SemVer& v = shell->context_.package.version;
  webkit_application_info_set_version(info.get(), v.major, v.minor, v.patch);
  webkit_automation_session_set_application_info(session, info.get());
  shell->signal_handlers_.connect(session, "create-web-view", G_CALLBACK(on_automation_create_view),
                                  self);
}

WebKitWebView* Shell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<Shell*>(self)->view_;
}

}  // namespace launcher_shell
