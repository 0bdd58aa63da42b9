/*
 * Checks which URIs AppOrigin counts as its own, and the match pattern and URL it builds. A path,
 * query, fragment or nothing may follow the host, while a port, user info or another scheme is
 * refused.
 */
#include "kestrova/webview/origin.hpp"

#include <gtest/gtest.h>

namespace wv = kestrova::webview;

TEST(AppOrigin, OwnsOnlyItsOwnSchemeAndHost) {
  wv::AppOrigin origin;
  // The localhost.evil.example case starts with the whole origin string, so a plain prefix
  // comparison would accept it; what follows the host must be looked at too.
  struct Case {
    std::string_view uri;
    bool owned;
  } cases[] = {
      {"kestrova://localhost/index.html", true},
      {"kestrova://localhost", true},
      {"kestrova://localhost/", true},
      {"kestrova://localhost?x=1", true},
      {"kestrova://localhost#top", true},
      {"kestrova://localhost.evil.example/index.html", false},
      {"kestrova://localhost:8080/index.html", false},
      {"kestrova://user@localhost/index.html", false},
      {"kestrova://other/index.html", false},
      {"kestrova-asset://localhost/token", false},
      {"http://localhost/index.html", false},
      {"https://kestrova.localhost/", false},
      {"about:blank", false},
      {"data:text/html,<p>x</p>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin.owns(c.uri), c.owned) << c.uri;
  EXPECT_EQ(origin.match_pattern(), "kestrova://localhost/*");
  EXPECT_EQ(origin.url("/index.html"), "kestrova://localhost/index.html");
}
