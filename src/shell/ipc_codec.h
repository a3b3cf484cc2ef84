// The wire form of the page's command requests and the shell's answers. Pure: any thread.
//
// Request: POST <ipc scheme>://localhost/<percent-encoded command name>, body = the arguments
// as JSON (Content-Type application/json), or raw bytes (application/octet-stream).
// Fallback message: the JSON text {"cmd": name, "body": "<the same body as text>"}.
// Answer (both paths): the JSON text {"ok": true|false, "value": <result or error value>}.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "request.h"

namespace launcher_shell {

// Bodies above this size are refused before they are parsed.
inline constexpr std::size_t kMaxIpcBody = 32u * 1024 * 1024;
// Arrays and objects nested deeper than this are refused before they are parsed: every later
// copy or serialisation of a value recurses once per level, on the main thread's stack.
inline constexpr std::size_t kMaxIpcDepth = 256;

struct DecodedRequest {
  std::string name;
  std::variant<nlohmann::json, launcher_lib::RawBytes> args;
};

// From the request's URI (the path after the host is the percent-encoded name), content type
// and body. Failures: "IPC request body is too large", "IPC request body is nested too
// deeply", "IPC request body is not valid JSON: {reason}", "IPC request names no command".
std::expected<DecodedRequest, std::string> decode_ipc_request(std::string_view uri,
                                                              std::string_view content_type,
                                                              std::string_view body);

// From a fallback message's text; the same failures, and "IPC message is malformed".
std::expected<DecodedRequest, std::string> decode_ipc_message(std::string_view message);

// The answer envelope.
std::string encode_ipc_reply(bool ok, const nlohmann::json& value);

}  // namespace launcher_shell
