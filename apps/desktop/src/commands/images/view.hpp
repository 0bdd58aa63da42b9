#pragma once
// images_get_view: how the editor shows one image. A JPEG or PNG is "direct": its file is
// registered whole under "{prj}:{img}:source:{rev}" (not opened here). A scientific raster is
// "tiled": its inspected metadata, from which the page asks for display tiles.

#include <string>
#include <string_view>
#include <variant>

#include "assets/asset_registry.hpp"
#include "commands/call.hpp"
#include "kestrova/image_engine/scientific/inspection.hpp"

namespace kestrova::desktop::commands {
class Invocation;
}

namespace kestrova::desktop::commands::images {

inline constexpr std::string_view kGetView = "images_get_view";

struct DirectSource {
  assets::AssetDescriptor asset;
  bool native_rgb = true;
};
struct TiledSource {
  image_engine::scientific::RasterMetadata raster;
};
using ImageViewSource = std::variant<DirectSource, TiledSource>;

struct ImageViewData {
  std::string image_id;
  std::uint32_t width = 0;   // the record's, not the file's
  std::uint32_t height = 0;
  ImageViewSource source;
  // {"imageId","width","height","source":{"kind":"direct","asset","nativeRgb"} or
  // {"kind":"tiled","raster"}}
  Json to_json() const;
};

Outcome images_get_view(Invocation& in);

}  // namespace kestrova::desktop::commands::images
