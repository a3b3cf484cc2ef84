// Where a redirect's Location leads: read against the address that answered, in the client's
// normal form, and only ever to http or https.
#include "http/url.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using launcher_lib::http::resolve_target;

TEST(RedirectTarget, LocationsAreReadAgainstTheAddressThatRedirected) {
  const std::string from = "http://127.0.0.1:8080/a/b/c?x=1";
  struct Case {
    const char* location;
    const char* url;  // empty: refused
  };
  for (const Case& c : {
           Case{"d", "http://127.0.0.1:8080/a/b/d"},
           Case{"../d", "http://127.0.0.1:8080/a/d"},
           Case{"/d/./e/../f", "http://127.0.0.1:8080/d/f"},
           Case{"?y=2", "http://127.0.0.1:8080/a/b/c?y=2"},
           Case{"//Mirror.Example/p", "http://mirror.example/p"},
           Case{"HTTPS://Mirror.Example:443/p q", "https://mirror.example/p%20q"},
           Case{"ftp://127.0.0.1/file", ""},
           Case{"file:///etc/passwd", ""},
           Case{"mailto:someone", ""},
           Case{"http://", ""},
       }) {
    auto next = resolve_target(from, c.location);
    if (*c.url == '\0') {
      EXPECT_FALSE(next.has_value()) << c.location << " gave " << next->url;
      continue;
    }
    ASSERT_TRUE(next.has_value()) << c.location;
    EXPECT_EQ(next->url, c.url) << c.location;
  }
}

}  // namespace

// Locations a browser reads otherwise than RFC 3986 does, read as a browser reads them for an
// http(s) page; and a Location that names a user or password is never followed.
TEST(RedirectTarget, LocationsAreReadAsABrowserReadsThem) {
  const std::string from = "http://127.0.0.1:8080/a/b/c?x=1";
  struct Case {
    std::string base;
    const char* location;
    const char* url;  // empty: refused
  };
  for (const Case& c : {
           // A fragment is never requested, and holds whatever it holds.
           Case{from, "#f", "http://127.0.0.1:8080/a/b/c?x=1"},
           Case{from, "#", "http://127.0.0.1:8080/a/b/c?x=1"},
           Case{from, "#a b", "http://127.0.0.1:8080/a/b/c?x=1"},
           Case{from, "/p#a b", "http://127.0.0.1:8080/p"},
           Case{from, "d?q=1#top", "http://127.0.0.1:8080/a/b/d?q=1"},
           Case{from, "http://mirror.example/p#a b", "http://mirror.example/p"},
           Case{"http://127.0.0.1:8080/a#top", "b", "http://127.0.0.1:8080/b"},
           // The base's own scheme without "//": relative, on the same host.
           Case{from, "http:/host:9/path", "http://127.0.0.1:8080/host:9/path"},
           Case{from, "HTTP:/x", "http://127.0.0.1:8080/x"},
           Case{from, "http:host:9/path", "http://127.0.0.1:8080/a/b/host:9/path"},
           Case{from, "http:", "http://127.0.0.1:8080/a/b/c?x=1"},
           Case{from, "http:?y=2", "http://127.0.0.1:8080/a/b/c?y=2"},
           Case{"https://cdn.example/a/b", "https:/p", "https://cdn.example/p"},
           // Another scheme names a host, whatever the slashes.
           Case{from, "https:/mirror.example/p", "https://mirror.example/p"},
           Case{from, "https:mirror.example/p", "https://mirror.example/p"},
           Case{from, "https:///mirror.example/p", "https://mirror.example/p"},
           Case{"https://cdn.example/a/b", "http:/mirror.example/p", "http://mirror.example/p"},
           Case{from, "https:", ""},
           // "\" is "/" before the query; extra slashes after "//" name no empty host.
           Case{from, "http:\\\\mirror.example\\p", "http://mirror.example/p"},
           Case{from, "\\\\mirror.example\\p", "http://mirror.example/p"},
           Case{from, "/\\mirror.example/p", "http://mirror.example/p"},
           Case{from, "d\\e?f\\g", "http://127.0.0.1:8080/a/b/d/e?f\\g"},
           Case{from, "///mirror.example/p", "http://mirror.example/p"},
           // Spaces around it and tabs and line breaks in it are not part of it.
           Case{from, " \t/p\t/q\n ", "http://127.0.0.1:8080/p/q"},
           // Credentials: refused; an empty "@" names nobody. A base's own (the caller's
           // address) are the caller's to send.
           Case{from, "http://user:secret@mirror.example/p", ""},
           Case{from, "http://user@mirror.example/p", ""},
           Case{from, "https://:secret@mirror.example/p", ""},
           Case{from, "//user:secret@mirror.example/p", ""},
           Case{from, "http:\\\\user:secret@mirror.example/p", ""},
           Case{from, "http://@mirror.example/p", "http://mirror.example/p"},
           Case{"http://u:p@127.0.0.1:8080/a/b", "c", "http://u:p@127.0.0.1:8080/a/c"},
       }) {
    SCOPED_TRACE(c.base + " + " + c.location);
    auto next = resolve_target(c.base, c.location);
    if (*c.url == '\0') {
      EXPECT_FALSE(next.has_value()) << next->url;
      continue;
    }
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->url, c.url);
  }
}
