#pragma once
// A custom URI-scheme request and its answer, free of WebKit types so that handlers can be
// tested without a window.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/webview/decompress.hpp"

namespace kestrova::webview {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method = "GET";
  std::string uri;
  Headers headers;
};

// A body read piece by piece (a large file), from whatever thread WebKit reads on.
struct StreamBody {
  std::uint64_t length = 0;
  // Up to out.size() bytes at `position` of the body; 0 at its end; the error names the cause.
  std::function<std::expected<std::size_t, std::string>(std::uint64_t position, std::span<std::uint8_t> out)> read_at;
};

struct SchemeResponse {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;  // also sent as the Content-Type header when not among `headers`
  Headers headers;
  Bytes body;
  std::optional<StreamBody> stream;  // when set, the body instead of `body`

  std::optional<std::string_view> header(std::string_view name) const;  // case-insensitive
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

}  // namespace kestrova::webview
