#pragma once
// The page's files, compiled into the executable (see cmake/embed_assets.cmake), and how they
// are served under the page's own scheme.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kestrova/webview/scheme.hpp"

namespace kestrova::webview {

struct StaticAsset {
  std::string_view path;      // "/index.html", "/assets/index-x.js"
  std::string_view encoding;  // "br", "gzip" or "identity"
  std::string_view etag;      // 16 hex digits of the stored bytes' SHA-256
  const std::uint8_t* begin;
  const std::uint8_t* end;

  std::span<const std::uint8_t> stored() const { return {begin, end}; }
};

class StaticAssetSet {
 public:
  StaticAssetSet() = default;
  explicit StaticAssetSet(std::span<const StaticAsset> assets) : assets_(assets) {}

  // Exact path match.
  const StaticAsset* find(std::string_view path) const;
  std::span<const StaticAsset> all() const { return assets_; }

 private:
  std::span<const StaticAsset> assets_;
};

// By file extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);

struct ServeOptions {
  std::string content_security_policy;  // sent with every HTML document
  std::string allow_origin;             // Access-Control-Allow-Origin of every response
  // An HTML document's occurrences of this text are replaced by a fresh nonce, which is added
  // to the policy's style-src directive. Empty: no nonce.
  std::string style_nonce_placeholder;
};

// "/" stands for "/index.html". Unknown paths answer 404, unreadable stored bytes 500.
SchemeResponse serve_static(const StaticAssetSet& assets, std::string_view path, const ServeOptions& options);

// The policy with "'nonce-{nonce}'" appended to its style-src directive (added when missing).
std::string with_style_nonce(std::string_view policy, std::string_view nonce);

// 32 hex digits from the kernel's random source.
std::string fresh_nonce();

}  // namespace kestrova::webview
