/*
 * Turns a page's command request, from either transport, into a command name plus arguments, and
 * builds the answer envelope. The size and nesting limits are checked before any JSON parse.
 * `decode_ipc_request` takes the name from the URI path; an octet-stream body becomes raw bytes,
 * and any other body goes through `parse_body`. `decode_ipc_message` parses the small fallback
 * envelope and sends its body text through the same `parse_body`, so both paths share one set of
 * limits and one error text.
 */
#include "shell/ipc_codec.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <glib.h>

#include "shell/gref.h"

namespace launcher_shell {
namespace {

// The deepest nesting of arrays and objects in JSON text (brackets inside strings skipped).
std::size_t nesting_depth(std::string_view text) {
  // A backslash inside a string skips the next character, so an escaped quote does not end the
  // string; closers seen at depth zero are ignored. For example, {"a":[1,{"b":"]"}]} gives 3, and
  // the quoted bracket is not counted.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The size check comes before the depth scan and the depth check before the parse, so oversized or
// deeply nested text never reaches the recursive parser. An empty body gives an empty object, so a
// command sent without arguments still receives an object.
std::expected<nlohmann::json, std::string> parse_body(std::string_view body) {
  if (body.size() > kMaxIpcBody)
    return std::unexpected("IPC request body is too large");
  if (nesting_depth(body) > kMaxIpcDepth)
    return std::unexpected("IPC request body is nested too deeply");
  if (body.empty())
    return nlohmann::json::object();
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("IPC request body is not valid JSON: {}", e.what()));
  }
}

}  // namespace

std::expected<DecodedRequest, std::string> decode_ipc_request(std::string_view uri,
                                                              std::string_view content_type,
                                                              std::string_view body) {
  auto scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  auto slash = rest.find('/');
  std::string_view encoded = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string encoded_s(encoded);
  GRef<gchar> name(g_uri_unescape_string(encoded_s.c_str(), nullptr));
  // A name that does not decode (an escaped NUL, say) names no command.
  if (!name || *name.get() == '\0')
    return std::unexpected("IPC request names no command");
  // The raw-bytes path below skips parse_body, so the size limit is also applied here.
  if (body.size() > kMaxIpcBody)
    return std::unexpected("IPC request body is too large");
  DecodedRequest out{name.get(), nlohmann::json::object()};
  // This is a prefix match, so a type with parameters still counts; these bytes get no depth or
  // JSON check.
  if (content_type.starts_with("application/octet-stream")) {
    out.args = launcher_lib::RawBytes(body.begin(), body.end());
    return out;
  }
  auto args = parse_body(body);
  if (!args)
    return std::unexpected(args.error());
  out.args = std::move(*args);
  return out;
}

std::expected<DecodedRequest, std::string> decode_ipc_message(std::string_view message) {
  // The envelope may exceed the body limit by 1024 bytes of overhead; the exact limit is applied
  // again by parse_body to the body text.
  if (message.size() > kMaxIpcBody + 1024)
    return std::unexpected("IPC request body is too large");
  // The envelope itself is one object of plain members.
  if (nesting_depth(message) > 1)
    return std::unexpected("IPC message is malformed");
  nlohmann::json envelope;
  try {
    envelope = nlohmann::json::parse(message);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("IPC message is malformed");
  }
  // A missing body becomes "" and so an empty object; a body that is present but not a string is
  // refused.
  if (!envelope.is_object() || !envelope.contains("cmd") || !envelope["cmd"].is_string() ||
      (envelope.contains("body") && !envelope["body"].is_string()))
    return std::unexpected("IPC message is malformed");
  std::string name = envelope["cmd"].get<std::string>();
  if (name.empty())
    return std::unexpected("IPC request names no command");
  auto args = parse_body(envelope.value("body", std::string()));
  if (!args)
    return std::unexpected(args.error());
  return DecodedRequest{std::move(name), std::move(*args)};
}

std::string encode_ipc_reply(bool ok, const nlohmann::json& value) {
  // Invalid UTF-8 in a value (a file name, say) is replaced, never a failure.
  return nlohmann::json{{"ok", ok}, {"value", value}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace launcher_shell
