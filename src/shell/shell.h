// The running shell: the window "main", its web view, the schemes and the command transport.
// One instance lives for the duration of `Builder::run`. Main thread only unless stated.
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "request.h"
#include "shell/context.h"
#include "shell/event_hub.h"
#include "shell/gref.h"
#include "shell/plugin.h"
#include "shell/plugin_host.h"
#include "shell/signal_handlers.h"

namespace launcher_shell {

class Shell : public ShellServices {
 public:
  Shell(AppContext context, PluginHost& host, bool automation);
  ~Shell() override;

  // Creates the web context, schemes, window and view, and loads the start page.
  std::expected<void, std::string> start();

  // ShellServices.
  void exit(int code) override;
  void restart() override;
  void* main_window() override { return window_; }
  void send_to_channel(std::uint64_t id, std::string message_json) override;
  nlohmann::json plugin_config(std::string_view plugin) const override {
    auto it = context_.plugin_settings.find(std::string(plugin));
    return it == context_.plugin_settings.end() ? nlohmann::json() : *it;
  }

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  const AppContext& context() const { return context_; }
  PluginHost& host() { return host_; }
  const std::shared_ptr<EventHub>& events() const { return events_; }
  const launcher_lib::AppHandle& app_handle() const { return app_; }
  int exit_code() const { return exit_code_; }
  // The handlers connected with this shell as their data; disconnected when it goes.
  SignalHandlers& signal_handlers() { return signal_handlers_; }
  bool restart_requested() const { return restart_; }
  // Why the application ended on its own, or empty: set when the page's web process ended
  // three times within a minute.
  const std::string& failure() const { return failure_; }

  // True while the main view shows a page of the application's own scheme.
  bool view_shows_own_page() const;
  // Runs `script` in the page of `label` (only "main" exists); ignored for other labels.
  void evaluate(std::string_view label, const std::string& script);
  // Runs every plugin's `on_exit` once.
  void run_plugin_exits();

 private:
  void setup_web_context();
  void make_window();
  void apply_visual();
  void quit_loop();
  void load_start_page();

  static void on_destroy(GtkWidget*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static void on_composited_changed(GdkScreen*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);

  AppContext context_;
  PluginHost& host_;
  bool automation_;
  std::shared_ptr<EventHub> events_;
  launcher_lib::AppHandle app_;
  GRef<WebKitWebContext> web_context_;
  GtkWidget* window_ = nullptr;    // owned by GTK once shown
  WebKitWebView* view_ = nullptr;  // child of window_
  bool exits_done_ = false;
  bool quitting_ = false;
  bool restart_ = false;
  bool first_load_reported_ = false;
  int exit_code_ = 0;
  std::string failure_;
  std::deque<std::chrono::steady_clock::time_point> web_process_ends_;  // within the last minute
  SignalHandlers signal_handlers_;  // last: disconnected before anything else goes
};

// Registers the two custom schemes (assets, IPC) and the script-message fallback on
// `web_context` and `manager`. Defined in ipc.cpp.
void register_transport(Shell& shell, WebKitWebContext* web_context,
                        WebKitUserContentManager* manager);

}  // namespace launcher_shell
