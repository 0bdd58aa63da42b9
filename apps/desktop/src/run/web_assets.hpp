#pragma once
// The page's files as compiled into the executable (generated at build time).

#include <span>

#include "kestrova/webview/static_assets.hpp"

namespace kestrova::desktop::run {

std::span<const webview::StaticAsset> embedded_web_assets();

}  // namespace kestrova::desktop::run
