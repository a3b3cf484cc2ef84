// Addresses as the HTTP client reads them. An address is parsed by libcurl's URL parser with
// spaces allowed and percent-encoded where needed, then written back in one normal form: lower
// case scheme and host, no default port, "." and ".." segments resolved, "/" for an empty
// path. That form is what a request is sent to and what the client's failure texts quote.
//
// Any thread; nothing here touches the network.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace launcher_lib::http {

// An address the client can request: http or https, with a host.
struct Target {
  std::string url;     // the normal form
  std::string scheme;  // "http" or "https"
};

// Why a text is no address the client can request.
struct TargetError {
  // True for an address that parses but has no host or a scheme other than http(s); `url` is
  // then its normal form. False for a text that is no address at all; `url` is empty.
  bool parsed = false;
  std::string url;
};

// Reads `text` as an absolute address. "scheme:rest" of a scheme libcurl does not parse
// ("mailto:...") counts as parsed, without a host.
std::expected<Target, TargetError> parse_target(std::string_view text);

// Reads `reference` (absolute, or relative as a Location header may be) against `base`, the
// normal form of an address `parse_target` accepted, as a browser reads a link on an http(s)
// page: spaces and control characters around it and tabs and line breaks in it are dropped, a
// "\" before the query is a "/", any number of slashes may stand after "//" or after a scheme
// other than the base's, "http:/p" with the base's own scheme is a path on the base's host, an
// empty reference is the base. The result never holds a fragment (none is ever requested).
// Fails like `parse_target`, except that a text libcurl cannot read is always unparsed; a
// reference that names a user or a password of its own is refused as parsed (a redirect never
// makes the client send credentials).
std::expected<Target, TargetError> resolve_target(const std::string& base,
                                                  std::string_view reference);

}  // namespace launcher_lib::http
