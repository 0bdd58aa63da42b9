#pragma once
// The page's own origin. Only documents of this origin may call commands, and the web view
// never navigates anywhere else.

#include <string>
#include <string_view>

namespace kestrova::webview {

struct AppOrigin {
  std::string scheme = "kestrova";
  std::string host = "localhost";

  std::string origin() const;                    // "kestrova://localhost"
  std::string url(std::string_view path) const;  // origin() + path, path starting with "/"
  // Match pattern for user scripts: "kestrova://localhost/*".
  std::string match_pattern() const;

  // True for "scheme://host" followed by nothing, "/", "?" or "#": no user info, no port, no
  // other host.
  bool owns(std::string_view uri) const;
};

}  // namespace kestrova::webview
