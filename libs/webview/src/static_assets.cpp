/*
 * Serves the page's embedded files as scheme responses. A request path is looked up in the asset
 * set, decompressed and given a type by its extension; a failure becomes a plain-text 404 or 500.
 * HTML also gets a content security policy, and where the text holds the nonce placeholder, a new
 * nonce goes into both the body and the policy.
 */
#include "kestrova/webview/static_assets.hpp"

#include <sys/random.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace kestrova::webview {
namespace {

constexpr std::string_view kIndex = "/index.html";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

SchemeResponse plain(int status, std::string reason, std::string text, const ServeOptions& options) {
  SchemeResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.content_type = "text/plain; charset=utf-8";
  r.body.assign(text.begin(), text.end());
  // Error replies carry the origin header too, so that a cross-origin fetch can read the status
  // and text.
  if (!options.allow_origin.empty()) r.headers.emplace_back("Access-Control-Allow-Origin", options.allow_origin);
  return r;
}

void replace_all(Bytes& body, std::string_view from, std::string_view to) {
  // An empty search text would match at each position without advancing, so the loop would not
  // end.
  if (from.empty()) return;
  std::string text(body.begin(), body.end());
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    // The search resumes after the match in the source text, so inserted text is not scanned
    // again.
    pos = hit + from.size();
  }
  out.append(text, pos);
  body.assign(out.begin(), out.end());
}

}  // namespace

std::optional<std::string_view> SchemeResponse::header(std::string_view name) const {
  // The first match wins, and names compare without regard to case. The view points into headers
  // and is valid while they stay unchanged.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

const StaticAsset* StaticAssetSet::find(std::string_view path) const {
  for (const auto& a : assets_)
    if (a.path == path) return &a;
  return nullptr;
}

std::string_view mime_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Entry, 17> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
  }};
  // Looks at the last path segment only, so the dot in /v1.2/readme is not taken for an extension
  // and the type falls back to octet-stream. In /app.min.JS the last dot counts, and .JS matches
  // .js.
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot);
    for (const auto& e : kTypes)
      if (iequals(e.ext, ext)) return e.type;
  }
  return "application/octet-stream";
}

std::string with_style_nonce(std::string_view policy, std::string_view nonce) {
  const std::string source = fmt::format("'nonce-{}'", nonce);
  std::string out;
  bool placed = false;
  std::size_t pos = 0;
  // Copies the policy directive by directive and adds the nonce to the first style-src. With nonce
  // ab, "img-src *; style-src 'self' ; font-src *" becomes "img-src *; style-src 'self'
  // 'nonce-ab'; font-src *". The trailing space in the name test keeps style-src-elem from
  // matching.
  while (pos <= policy.size()) {
    std::size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(pos, end - pos);
    std::size_t lead = directive.find_first_not_of(' ');
    std::string_view trimmed = lead == std::string_view::npos ? std::string_view{} : directive.substr(lead);
    if (!out.empty()) out += ';';
    out.append(directive);
    if (!placed && (trimmed == "style-src" || trimmed.starts_with("style-src "))) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += ' ';
      out += source;
      placed = true;
    }
    pos = end + 1;
  }
  // A policy without style-src gets one at its end; an empty policy becomes that directive alone.
  if (!placed) out += fmt::format("{}style-src {}", out.empty() ? "" : "; ", source);
  return out;
}

std::string fresh_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop continues behind
    // what has already arrived.
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  // Two digits per byte, with a leading zero where needed, give 32 characters.
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

SchemeResponse serve_static(const StaticAssetSet& assets, std::string_view path, const ServeOptions& options) {
  if (path.empty() || path == "/") path = kIndex;
  const StaticAsset* asset = assets.find(path);
  if (asset == nullptr) return plain(404, "Not Found", fmt::format("not found: {}", path), options);
  auto body = decompress(asset->encoding, asset->stored());
  if (!body) return plain(500, "Internal Server Error", fmt::format("cannot read {}: {}", path, body.error()), options);

  SchemeResponse r;
  r.content_type = std::string(mime_type_for(path));
  r.body = std::move(*body);
  if (!options.allow_origin.empty()) r.headers.emplace_back("Access-Control-Allow-Origin", options.allow_origin);
  if (r.content_type.starts_with("text/html")) {
    std::string policy = options.content_security_policy;
    if (!options.style_nonce_placeholder.empty()) {
      std::string text(r.body.begin(), r.body.end());
      // The nonce is made per response, and body and policy must carry the same one, or WebKit
      // would refuse the page's styles.
      if (text.find(options.style_nonce_placeholder) != std::string::npos) {
        std::string nonce = fresh_nonce();
        replace_all(r.body, options.style_nonce_placeholder, nonce);
        if (!policy.empty()) policy = with_style_nonce(policy, nonce);
      }
    }
    if (!policy.empty()) r.headers.emplace_back("Content-Security-Policy", policy);
    // HTML must be revalidated before reuse, since its nonce belongs to one response. Other files
    // get their stored tag instead, when they have one.
    r.headers.emplace_back("Cache-Control", "no-cache");
  } else if (!asset->etag.empty()) {
    r.headers.emplace_back("ETag", fmt::format("\"{}\"", asset->etag));
  }
  return r;
}

}  // namespace kestrova::webview
