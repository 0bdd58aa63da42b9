/*
 * Adapts the web view's scheme requests to the asset responder and converts the answer back.
 * Status, reason and headers carry over; a body held in memory is copied, while a file body
 * becomes a stream read by position on demand.
 */
#include "run/asset_scheme_hook.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "assets/asset_scheme.hpp"

namespace kestrova::desktop::run {
namespace {

// The casts matter: tolower is undefined for negative char values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

webview::SchemeHandler asset_scheme_hook(std::shared_ptr<assets::AssetRegistry> registry) {
  return [registry = std::move(registry)](const webview::SchemeRequest& request) {
    std::optional<std::string_view> range;
    // Header names match in any case, and the last Range header wins. The view points into the
    // request, which outlives the respond call.
    for (const auto& [name, value] : request.headers)
      if (iequals(name, "Range")) range = value;
    assets::AssetResponse answer = assets::respond(*registry, assets::AssetRequest{request.uri, range});

    webview::SchemeResponse out;
    out.status = answer.status;
    out.reason = answer.reason;
    for (auto& h : answer.headers) out.headers.emplace_back(std::move(h.name), std::move(h.value));
    if (auto* bytes = std::get_if<std::vector<std::byte>>(&answer.body)) {
      out.body.resize(bytes->size());
      // An empty vector may have a null data pointer, which memcpy must not be given.
      if (!bytes->empty()) std::memcpy(out.body.data(), bytes->data(), bytes->size());
    } else {
      // The reader shares ownership of the span, which must live on after this handler returns.
      auto span = std::make_shared<assets::FileSpan>(std::move(std::get<assets::FileSpan>(answer.body)));
      webview::StreamBody stream;
      stream.length = span->length();
      stream.read_at = [span](std::uint64_t position, std::span<std::uint8_t> into) {
        return span->read_at(position, std::as_writable_bytes(into));
      };
      out.stream = std::move(stream);
    }
    return out;
  };
}

}  // namespace kestrova::desktop::run
