// Which proxy a request uses, from the environment.
//
//   https addresses: HTTPS_PROXY, else https_proxy, else ALL_PROXY, else all_proxy
//   http addresses:  HTTP_PROXY,  else http_proxy,  else ALL_PROXY, else all_proxy
//   hosts reached directly: NO_PROXY, else no_proxy (comma-separated host names, domain
//     suffixes, IP addresses or ranges, or "*")
// A variable set to an empty text counts as not set. When REQUEST_METHOD is set (the program
// runs as a CGI script, where HTTP_PROXY may come from a request header), none of them is
// used. A proxy given without a scheme ("127.0.0.1:3128") is an http proxy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace launcher_lib::http {

struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts that bypass `proxy`
  bool operator==(const ProxyChoice&) const = default;
};

// Looks a variable up; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// The proxy for an address of `scheme` ("http" or "https"). Any thread.
ProxyChoice choose_proxy(std::string_view scheme, const EnvLookup& env = process_env);

}  // namespace launcher_lib::http
