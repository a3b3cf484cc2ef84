/*
 * Picks a proxy from environment variables through a lookup passed as a parameter, with
 * `process_env` as the default. `choose_proxy` tries the scheme's own pair of variables, then the
 * ALL_PROXY pair, and pairs the result with the NO_PROXY list.
 */
#include "http/proxy.h"

#include <cstdlib>

namespace launcher_lib::http {
namespace {

// The first of `names` that is set to a non-empty text.
std::optional<std::string> first_set(const EnvLookup& env,
                                     std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = env(name);
    if (value && !value->empty())
      return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value)
    return std::nullopt;
  return std::string(value);
}

ProxyChoice choose_proxy(std::string_view scheme, const EnvLookup& env) {
  // Any value of REQUEST_METHOD, even an empty one, turns proxies off. The proxy variables
  // themselves need non-empty values.
  if (env("REQUEST_METHOD"))
    return {};
  std::optional<std::string> proxy = scheme == "https"
                                         ? first_set(env, {"HTTPS_PROXY", "https_proxy"})
                                         : first_set(env, {"HTTP_PROXY", "http_proxy"});
  if (!proxy)
    proxy = first_set(env, {"ALL_PROXY", "all_proxy"});
  if (!proxy)
    return {};
  ProxyChoice choice;
  choice.proxy = proxy->find("://") == std::string::npos ? "http://" + *proxy : *proxy;
  // When neither NO_PROXY nor no_proxy is set, the bypass list is empty.
  choice.no_proxy = first_set(env, {"NO_PROXY", "no_proxy"}).value_or("");
  return choice;
}

}  // namespace launcher_lib::http
