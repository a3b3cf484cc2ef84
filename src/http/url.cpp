#include "http/url.h"

#include <cctype>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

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

bool is_http(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

// The normal form of a parsed address, and whether the client can request it.
std::expected<Target, TargetError> normal_form(CURLU* u) {
  auto host = url_part(u, CURLUPART_HOST);
  if (host) {
    // Host names compare without case; the usual written form is lower case.
    *host = os::ascii_lower(*host);
    curl_url_set(u, CURLUPART_HOST, host->c_str(), 0);
  }
  auto url = url_part(u, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  auto scheme = url_part(u, CURLUPART_SCHEME);
  if (!url || !scheme)
    return std::unexpected(TargetError{});
  if (!is_http(*scheme) || !host || host->empty())
    return std::unexpected(TargetError{true, *url});
  return Target{*url, *scheme};
}

// A reference rewritten so that libcurl, which reads references by RFC 3986, resolves it
// against an http(s) base as a browser does.
struct Reference {
  std::string text;        // empty: the base itself
  bool authority = false;  // names a host (and so possibly a user) of its own
};

Reference browser_reference(std::string_view reference, std::string_view base_scheme) {
  // Spaces and control characters around it go, and tabs and line breaks anywhere in it.
  while (!reference.empty() && static_cast<unsigned char>(reference.front()) <= ' ')
    reference.remove_prefix(1);
  while (!reference.empty() && static_cast<unsigned char>(reference.back()) <= ' ')
    reference.remove_suffix(1);
  std::string text;
  for (char c : reference) {
    if (c != '\t' && c != '\n' && c != '\r')
      text += c;
  }
  // A fragment only ever points into what arrives; it is never part of a request.
  if (auto fragment = text.find('#'); fragment != std::string::npos)
    text.resize(fragment);
  // Before the query, "\" is "/" in an http(s) address.
  for (std::size_t i = 0; i < text.size() && text[i] != '?'; ++i) {
    if (text[i] == '\\')
      text[i] = '/';
  }
  auto without_leading_slashes = [](std::string_view rest) {
    while (rest.starts_with('/'))
      rest.remove_prefix(1);
    return rest;
  };

  std::string_view rest = text;
  if (auto scheme = leading_scheme(text)) {
    if (!is_http(*scheme))
      return {text, true};  // absolute; refused as no http(s) address
    rest.remove_prefix(scheme->size() + 1);
    // Another http(s) scheme names a host whatever the slashes; the base's own scheme does
    // only when "//" follows, else the rest is relative ("http:/p" stays on the same host).
    if (*scheme != base_scheme || rest.starts_with("//"))
      return {fmt::format("{}://{}", *scheme, without_leading_slashes(rest)), true};
  }
  if (rest.starts_with("//"))
    return {fmt::format("//{}", without_leading_slashes(rest)), true};
  if (rest.empty() || rest.starts_with('/') || rest.starts_with('?'))
    return {std::string(rest), false};
  // A relative path whose first segment holds a colon is still a path.
  return {fmt::format("./{}", rest), false};
}

}  // namespace

std::expected<Target, TargetError> parse_target(std::string_view text) {
  CurlUrl u(curl_url());
  if (!u)
    return std::unexpected(TargetError{});
  std::string owned(text);
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), kUrlFlags) != CURLUE_OK) {
    // libcurl only parses "scheme://" addresses; a "scheme:rest" address of another scheme
    // is still an address, only one without a host.
    auto scheme = leading_scheme(text);
    if (scheme && !is_http(*scheme) && *scheme != "file" && *scheme != "ftp" && *scheme != "ws" &&
        *scheme != "wss")
      return std::unexpected(TargetError{true, owned});
    return std::unexpected(TargetError{});
  }
  return normal_form(u.get());
}

std::expected<Target, TargetError> resolve_target(const std::string& base,
                                                  std::string_view reference) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), kUrlFlags) != CURLUE_OK)
    return std::unexpected(TargetError{});
  auto base_scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!base_scheme)
    return std::unexpected(TargetError{});
  const Reference ref = browser_reference(reference, *base_scheme);
  if (!ref.text.empty() &&
      curl_url_set(u.get(), CURLUPART_URL, ref.text.c_str(), kUrlFlags) != CURLUE_OK)
    return std::unexpected(TargetError{});
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  if (ref.authority) {
    auto user = url_part(u.get(), CURLUPART_USER);
    auto password = url_part(u.get(), CURLUPART_PASSWORD);
    // A redirect may not make the client log in somewhere; an empty "@" names nobody.
    if ((user && !user->empty()) || (password && !password->empty())) {
      auto url = url_part(u.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
      return std::unexpected(TargetError{true, url.value_or(std::string())});
    }
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  }
  return normal_form(u.get());
}

}  // namespace launcher_lib::http
