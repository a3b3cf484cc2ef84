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
