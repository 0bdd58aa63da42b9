#pragma once
// The "kestrova-asset" scheme's hook: the web view's request handed to the asset registry's
// responder, and its answer handed back unchanged.

#include <memory>

#include "assets/asset_registry.hpp"
#include "kestrova/webview/scheme.hpp"

namespace kestrova::desktop::run {

webview::SchemeHandler asset_scheme_hook(std::shared_ptr<assets::AssetRegistry> registry);

}  // namespace kestrova::desktop::run
