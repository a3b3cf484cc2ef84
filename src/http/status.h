// HTTP status codes as people read them: the code and its registered reason phrase.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace launcher_lib::http {

// The reason phrase the HTTP status code registry gives `code` ("Not Found" for 404); none
// for a code the registry does not name.
std::optional<std::string_view> reason_phrase(int code);

// "404 Not Found"; "599 <unknown status code>" for a code without a registered phrase.
std::string status_line(int code);

// 200 to 299 inclusive.
constexpr bool is_success(int code) {
  return code >= 200 && code <= 299;
}

}  // namespace launcher_lib::http
