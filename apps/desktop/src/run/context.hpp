#pragma once
// The window's fixed configuration: identity, window, page policy and embedded files.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kestrova/webview/host.hpp"
#include "run/product.hpp"

namespace kestrova::desktop::run {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kAssetScheme = "kestrova-asset";
inline constexpr std::string_view kStartPage = "/index.html";
inline constexpr std::string_view kIconPath = "/icon.png";
inline constexpr int kDefaultIconSize = 16;
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "img-src 'self' kestrova-asset: http://kestrova-asset.localhost asset: https://asset.localhost blob: data:; "
    "style-src 'self' 'unsafe-inline'";
// The page marks its inline style elements with this; each response gets a fresh nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__KESTROVA_STYLE_NONCE__";

struct AppContext {
  std::string product_name;
  std::string version;
  std::string package_name;
  webview::Context webview;
};

using ContextBuilder = std::function<std::expected<AppContext, std::string>(std::span<const webview::StaticAsset>)>;

// Built from constants and the embedded files only.
std::expected<AppContext, std::string> generated_context(std::span<const webview::StaticAsset> assets);

}  // namespace kestrova::desktop::run
