#pragma once
// Scripts injected into the page's top frame. The message handler lives in an isolated world,
// so code in sub-frames and on other origins never sees it; the main-world shim gives the page
// the usual window.webkit.messageHandlers.kestrova.postMessage and relays calls to the
// isolated world through DOM events that carry JSON texts only.

#include <string_view>

namespace kestrova::webview::detail {

inline constexpr const char* kBridgeWorld = "kestrova-bridge";

extern const std::string_view kIsolatedBridgeScript;
extern const std::string_view kMainWorldShimScript;

}  // namespace kestrova::webview::detail
