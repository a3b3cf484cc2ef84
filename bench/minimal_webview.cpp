// The reference for the start-up benchmark: the smallest WebKitGTK program that shows the
// same page in a 960 x 680 window the way the launcher does, through a custom scheme of its
// own, here answered from the page's files on disk. There is no IPC and no plugin: a stand-in
// for the shell's page interface, whose commands never answer, lets the page render instead
// of failing on the missing interface. Prints the same
// "first-load-finished <monotonic microseconds>" line as the launcher.
//   bench_minimal_webview DIRECTORY      (shows bench://localhost/index.html from DIRECTORY)
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr char kScheme[] = "bench";
constexpr char kShellStandIn[] =
    "window.__SHELL__ = { invoke: () => new Promise(() => {}), transformCallback: () => 0,"
    " unregisterCallback: () => {} };";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool reported = false;
  if (event != WEBKIT_LOAD_FINISHED || reported)
    return;
  reported = true;
  std::fprintf(stderr, "first-load-finished %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
  std::fflush(stderr);
}

const char* content_type(std::string_view path) {
  struct Known {
    std::string_view suffix;
    const char* type;
  };
  static constexpr Known kKnown[] = {
      {".html", "text/html"},   {".js", "text/javascript"}, {".css", "text/css"},
      {".png", "image/png"},    {".svg", "image/svg+xml"},  {".json", "application/json"},
      {".woff2", "font/woff2"}, {".ico", "image/x-icon"},
  };
  for (const auto& known : kKnown) {
    if (path.ends_with(known.suffix))
      return known.type;
  }
  return "application/octet-stream";
}

// Answers every request on the scheme with the file of the same path below the directory.
void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* root = static_cast<const std::string*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/")
    path = "/index.html";
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents((*root + path).c_str(), &contents, &length, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, length, g_free);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_content_type(response, content_type(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type(path));
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_minimal_webview DIRECTORY\n");
    return 2;
  }
  const std::string root = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, on_request,
                                         const_cast<std::string*>(&root), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kShellStandIn, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                     "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, (std::string(kScheme) + "://localhost/index.html").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
