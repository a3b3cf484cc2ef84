// The transport: the asset scheme, the IPC scheme and the script-message fallback.
#include <libsoup/soup.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "shell/assets.h"
#include "shell/gref.h"
#include "shell/ipc_codec.h"
#include "shell/page_script.h"
#include "shell/shell.h"

namespace launcher_shell {
namespace {

// A memory stream that owns its bytes.
GRef<GInputStream> owned_stream(std::string body, gsize* length) {
  auto* owned = new std::string(std::move(body));
  *length = owned->size();
  GRef<GBytes> bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned));
  return GRef<GInputStream>(g_memory_input_stream_new_from_bytes(bytes.get()));
}

// Finishes `request` with `body` and response headers (the content type among them).
void finish_with(WebKitURISchemeRequest* request, std::string body, const char* content_type,
                 std::initializer_list<std::pair<const char*, const char*>> headers, int status = 0,
                 const char* reason = nullptr) {
  gsize length = 0;
  GRef<GInputStream> stream = owned_stream(std::move(body), &length);
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  if (content_type)
    webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers)
    soup_message_headers_append(h, name, value);
  webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes ownership
  if (status)
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* why) {
  GRef<GError> error(g_error_new_literal(G_IO_ERROR, code, why));
  webkit_uri_scheme_request_finish_error(request, error.get());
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

// The answer of one page request, for both paths: the envelope goes to `deliver` once, on the
// main thread, from whatever thread answers; a responder dropped unanswered still ends the
// request, with "IPC request dropped".
class ReplyGuard {
 public:
  using Deliver = std::move_only_function<void(std::string envelope)>;

  explicit ReplyGuard(Deliver deliver) : deliver_(std::move(deliver)) {}
  ReplyGuard(ReplyGuard&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  ReplyGuard& operator=(ReplyGuard&&) = delete;
  ~ReplyGuard() {
    if (deliver_)
      send(encode_ipc_reply(false, "IPC request dropped"));
  }

  void send(std::string envelope) {
    struct Job {
      Deliver deliver;
      std::string envelope;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          job->deliver(std::move(job->envelope));
          return G_SOURCE_REMOVE;
        },
        new Job{std::exchange(deliver_, nullptr), std::move(envelope)},
        [](gpointer data) { delete static_cast<Job*>(data); });
  }

 private:
  Deliver deliver_;
};

launcher_lib::Responder reply_once(ReplyGuard::Deliver deliver) {
  return launcher_lib::Responder(
      [guard = ReplyGuard(std::move(deliver))](bool ok, nlohmann::json value) mutable {
        guard.send(encode_ipc_reply(ok, value));
      });
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const AssetSet* set = shell->context().assets ? shell->context().assets : &embedded_assets();
  auto served = lookup_asset(*set, webkit_uri_scheme_request_get_uri(request));
  if (!served)
    return finish_error(request, G_IO_ERROR_NOT_FOUND, "asset not found");
  const char* type = served->content_type.c_str();
  finish_with(request, std::move(served->body), type, {{"Content-Type", type}});
}

// Reads the whole request body, stopping one byte past the limit.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GRef<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  if (!stream)
    return body;
  char buffer[64 * 1024];
  for (;;) {
    gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0)
      break;
    body.append(buffer, static_cast<std::size_t>(n));
    if (body.size() > kMaxIpcBody)
      break;
  }
  return body;
}

// Answers `request` with the envelope.
launcher_lib::Responder scheme_responder(WebKitURISchemeRequest* request, std::string origin) {
  return reply_once([request = retain(request), origin = std::move(origin)](std::string envelope) {
    // Both headers explicitly: without them the page sees an opaque or header-less response.
    finish_with(
        request.get(), std::move(envelope), "application/json",
        {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", origin.c_str()}});
  });
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // WebKit's own CORS check runs after this handler, so this is the boundary: only the
  // application's own page in the launcher's view may talk to the shell.
  if (!origin || std::string_view(origin) != kAppOrigin ||
      webkit_uri_scheme_request_get_web_view(request) != shell->view() ||
      !shell->view_shows_own_page())
    return finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "IPC refused for this origin");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) == "OPTIONS") {
    // A preflight: allow our origin, POST and a JSON content type.
    return finish_with(request, {}, nullptr,
                       {{"Access-Control-Allow-Origin", origin},
                        {"Access-Control-Allow-Methods", "POST"},
                        {"Access-Control-Allow-Headers", "Content-Type"}},
                       204, "No Content");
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

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // The message is kept with the reply: it keeps its JavaScript context alive for the answer.
  auto responder =
      reply_once([reply = retain(reply), message = retain(message)](std::string envelope) {
        GRef<JSCValue> value(
            jsc_value_new_string(jsc_value_get_context(message.get()), envelope.c_str()));
        webkit_script_message_reply_return_value(reply.get(), value.get());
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
  GRef<gchar> text(jsc_value_to_string(message));
  auto decoded = decode_ipc_message(text ? text.get() : "");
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
  shell.signal_handlers().connect(manager, signal.c_str(), G_CALLBACK(on_script_message), &shell);
}

}  // namespace launcher_shell
