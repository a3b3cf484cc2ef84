#include "http/url.h"

#include <cctype>
#include <memory>
#include <optional>

#include <curl/curl.h>

#include "os/ascii.h"

namespace launcher_lib::http {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text)
    return std::nullopt;
  CurlText owned(text);
  return std::string(text);
}

// "scheme:" at the start of `text` (a letter, then letters, digits, "+", "-", ".").
std::optional<std::string> leading_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  return os::ascii_lower(text.substr(0, colon));
}

std::expected<Target, TargetError> parse(std::string_view text, CURLU* base) {
  CurlUrl u(base ? curl_url_dup(base) : curl_url());
  if (!u)
    return std::unexpected(TargetError{});
  std::string owned(text);
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), kUrlFlags) != CURLUE_OK) {
    // libcurl only parses "scheme://" addresses; a "scheme:rest" address of another scheme
    // is still an address, only one without a host.
    auto scheme = leading_scheme(text);
    if (!base && scheme && *scheme != "http" && *scheme != "https" && *scheme != "file" &&
        *scheme != "ftp" && *scheme != "ws" && *scheme != "wss")
      return std::unexpected(TargetError{true, owned});
    return std::unexpected(TargetError{});
  }
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (host) {
    // Host names compare without case; the usual written form is lower case.
    *host = os::ascii_lower(*host);
    curl_url_set(u.get(), CURLUPART_HOST, host->c_str(), 0);
  }
  auto url = url_part(u.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!url || !scheme)
    return std::unexpected(TargetError{});
  if ((*scheme != "http" && *scheme != "https") || !host || host->empty())
    return std::unexpected(TargetError{true, *url});
  return Target{*url, *scheme};
}

}  // namespace

std::expected<Target, TargetError> parse_target(std::string_view text) {
  return parse(text, nullptr);
}

std::expected<Target, TargetError> resolve_target(const std::string& base,
                                                  std::string_view reference) {
  CurlUrl parsed_base(curl_url());
  if (!parsed_base ||
      curl_url_set(parsed_base.get(), CURLUPART_URL, base.c_str(), kUrlFlags) != CURLUE_OK)
    return std::unexpected(TargetError{});
  return parse(reference, parsed_base.get());
}

}  // namespace launcher_lib::http
