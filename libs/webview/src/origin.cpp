/*
 * Builds the page's URLs from its scheme and host and decides whether a URI belongs to that
 * origin.
 */
#include "kestrova/webview/origin.hpp"

namespace kestrova::webview {

std::string AppOrigin::origin() const { return scheme + "://" + host; }

std::string AppOrigin::url(std::string_view path) const { return origin() + std::string(path); }

std::string AppOrigin::match_pattern() const { return origin() + "/*"; }

bool AppOrigin::owns(std::string_view uri) const {
  const std::string prefix = origin();
  if (!uri.starts_with(prefix)) return false;
  std::string_view rest = uri.substr(prefix.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace kestrova::webview
