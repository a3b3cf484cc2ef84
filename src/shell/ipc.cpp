// The transport: the asset scheme, the IPC scheme and the script-message fallback.
#include <libsoup/soup.h>

#include <string>

#include "shell/assets.h"
#include "shell/ipc_codec.h"
#include "shell/page_script.h"
#include "shell/shell.h"

namespace launcher_shell {
namespace {

// A memory stream that owns its bytes.
GInputStream* owned_stream(std::string body, gsize* length) {
  auto* owned = new std::string(std::move(body));
  *length = owned->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

// Hands a decoded page call from the launcher's own page to the command host.
void route_decoded(Shell& shell, DecodedRequest decoded, launcher_lib::Responder responder) {
  shell.host().route(PageRequest{
      .name = std::move(decoded.name),
      .args = std::move(decoded.args),
      .window_label = shell.context().window.label,
      .local_origin = true,
      .app = shell.app_handle(),
      .responder = std::move(responder),
  });
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const AssetSet* set = shell->context().assets ? shell->context().assets : &embedded_assets();
  auto served = lookup_asset(*set, webkit_uri_scheme_request_get_uri(request));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize length = 0;
  GInputStream* stream = owned_stream(std::move(served->body), &length);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Reads the whole request body, stopping one byte past the limit.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream)
    return body;
  char buffer[64 * 1024];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0)
      break;
    body.append(buffer, static_cast<std::size_t>(n));
    if (body.size() > kMaxIpcBody)
      break;
  }
  g_object_unref(stream);
  return body;
}

struct PendingReply {
  WebKitURISchemeRequest* request;  // referenced
  std::string origin;
  std::string body;
};

gboolean finish_reply(gpointer data) {
  auto* reply = static_cast<PendingReply*>(data);
  gsize length = 0;
  GInputStream* stream = owned_stream(std::move(reply->body), &length);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  // Both headers explicitly: without them the page sees an opaque or header-less response.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/json");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", reply->origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(reply->request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(reply->request);
  delete reply;
  return G_SOURCE_REMOVE;
}

// Answers `request` with the envelope on the main thread, from whatever thread answers.
launcher_lib::Responder scheme_responder(WebKitURISchemeRequest* request, std::string origin) {
  g_object_ref(request);
  struct Guard {
    WebKitURISchemeRequest* request;
    std::string origin;
    bool sent = false;
    ~Guard() {
      if (!sent)  // dropped unanswered: the request must still end
        g_main_context_invoke(
            nullptr, finish_reply,
            new PendingReply{request, origin, encode_ipc_reply(false, "IPC request dropped")});
    }
  };
  auto guard = std::make_shared<Guard>(request, std::move(origin));
  return launcher_lib::Responder([guard](bool ok, nlohmann::json value) {
    guard->sent = true;
    g_main_context_invoke(
        nullptr, finish_reply,
        new PendingReply{guard->request, guard->origin, encode_ipc_reply(ok, value)});
  });
}

void refuse(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // WebKit's own CORS check runs after this handler, so this is the boundary: only the
  // application's own page in the launcher's view may talk to the shell.
  if (!origin || std::string_view(origin) != kAppOrigin ||
      webkit_uri_scheme_request_get_web_view(request) != shell->view() ||
      !shell->view_shows_own_page()) {
    refuse(request, "IPC refused for this origin");
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) == "OPTIONS") {
    // A preflight: allow our origin, POST and a JSON content type.
    GInputStream* stream = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Access-Control-Allow-Origin", origin);
    soup_message_headers_append(h, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(h, "Access-Control-Allow-Headers", "Content-Type");
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_response_set_status(response, 204, "No Content");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  const char* type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
  auto responder = scheme_responder(request, origin);
  if (!method || std::string_view(method) != "POST") {
    responder.reject("IPC requests must be POST");
    return;
  }
  // The page's guard marks a body held as a Blob; the engine cannot hand such a body over.
  if (type && std::string_view(type).starts_with(kUnreadableBodyType)) {
    responder.reject("IPC request body cannot be read");
    return;
  }
  std::string body = read_body(request);
  auto decoded = decode_ipc_request(webkit_uri_scheme_request_get_uri(request),
                                    type ? type : "application/json", body);
  if (!decoded) {
    responder.reject(decoded.error());
    return;
  }
  route_decoded(*shell, std::move(*decoded), std::move(responder));
}

struct PendingMessageReply {
  WebKitScriptMessageReply* reply;  // referenced
  JSCValue* message;                // referenced: keeps its context alive for the answer
  std::string text;
};

gboolean finish_message_reply(gpointer data) {
  auto* r = static_cast<PendingMessageReply*>(data);
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(r->message), r->text.c_str());
  webkit_script_message_reply_return_value(r->reply, value);
  g_object_unref(value);
  g_object_unref(r->message);
  webkit_script_message_reply_unref(r->reply);
  delete r;
  return G_SOURCE_REMOVE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  webkit_script_message_reply_ref(reply);
  g_object_ref(message);
  struct Guard {
    WebKitScriptMessageReply* reply;
    JSCValue* message;
    bool sent = false;
    ~Guard() {
      if (!sent)
        g_main_context_invoke(nullptr, finish_message_reply,
                              new PendingMessageReply{
                                  reply, message, encode_ipc_reply(false, "IPC request dropped")});
    }
  };
  auto guard = std::make_shared<Guard>(reply, message);
  launcher_lib::Responder responder([guard](bool ok, nlohmann::json value) {
    guard->sent = true;
    g_main_context_invoke(
        nullptr, finish_message_reply,
        new PendingMessageReply{guard->reply, guard->message, encode_ipc_reply(ok, value)});
  });
  // Script messages carry no origin and reach every frame: answer only while the launcher's
  // view shows the application's own page (which embeds no frames; other frames never load).
  if (!shell->view_shows_own_page()) {
    responder.reject("IPC refused for this origin");
    return TRUE;
  }
  if (!jsc_value_is_string(message)) {
    responder.reject("IPC message is malformed");
    return TRUE;
  }
  char* text = jsc_value_to_string(message);
  auto decoded = decode_ipc_message(text ? text : "");
  g_free(text);
  if (!decoded) {
    responder.reject(decoded.error());
    return TRUE;
  }
  route_decoded(*shell, std::move(*decoded), std::move(responder));
  return TRUE;
}

}  // namespace

void register_transport(Shell& shell, WebKitWebContext* web_context,
                        WebKitUserContentManager* manager) {
  webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(),
                                         on_asset_request, &shell, nullptr);
  webkit_web_context_register_uri_scheme(web_context, std::string(kIpcScheme).c_str(),
                                         on_ipc_request, &shell, nullptr);
  std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(),
                                                                         nullptr);
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), &shell);
}

}  // namespace launcher_shell
