#pragma once
// Content codings of embedded files. WebKit does not undo a Content-Encoding on custom-scheme
// responses, so stored files are inflated here before they are served.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::webview {

inline constexpr std::string_view kEncodingIdentity = "identity";
inline constexpr std::string_view kEncodingBrotli = "br";
inline constexpr std::string_view kEncodingGzip = "gzip";

using Bytes = std::vector<std::uint8_t>;

// `encoding` is "br", "gzip" or "identity" (also the empty text). The error names the cause.
std::expected<Bytes, std::string> decompress(std::string_view encoding, std::span<const std::uint8_t> stored);

}  // namespace kestrova::webview
