/*
 * Answers how one image is to be shown: it opens the image's call, resolves the path beneath the
 * read root, then picks one of two sources by the file's extension. A scientific raster is
 * inspected on the spot and answered as metadata, while any other file is registered as an asset
 * and answered by its descriptor. Both ends share one view, which to_json turns into the answer. A
 * failure on the way returns early, before anything is registered.
 */
#include "commands/images/view.hpp"

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/images/source_path.hpp"
#include "commands/images/thumbnail.hpp"
#include "kestrova/image_engine/files.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::desktop::commands::images {
namespace {

// Joins the call operators of several lambdas into one overload set, so that std::visit picks the
// branch by the type held; an alternative added without a branch then fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

Json ImageViewData::to_json() const {
  Json j = Json::object();
  j["imageId"] = image_id;
  j["width"] = width;
  j["height"] = height;
  j["source"] = std::visit(Overloaded{[](const DirectSource& d) {
                                        Json s = Json::object();
                                        s["kind"] = "direct";
                                        s["asset"] = assets::to_json(d.asset);
                                        s["nativeRgb"] = d.native_rgb;
                                        return s;
                                      },
                                      [](const TiledSource& t) {
                                        Json s = Json::object();
                                        s["kind"] = "tiled";
                                        s["raster"] = platform::json::to_value(t.raster);
                                        return s;
                                      }},
                           source);
  return j;
}

Outcome images_get_view(Invocation& in) {
  auto span = in.span();
  auto call = open_image_call(in);
  if (!call) return std::move(call.error());
  ImageSource* image = &call->image;
  auto readable = readable_path(image->read_root, image->path);
  if (!readable) return domain::ErrorEnvelope::make(std::string(kReadFailedCode), std::move(readable.error()));
  // From here on the extension test, the inspection and the registration use the same resolved
  // path.
  image->path = std::move(*readable);

  // The empty DirectSource only fills the variant for now; each branch below replaces it or
  // returns an error.
  ImageViewData view{call->image_id, image->record.width, image->record.height, DirectSource{}};
  // Decided by the file name alone.
  if (image_engine::scientific::is_scientific_image_extension(image->path)) {
    auto raster = image_engine::scientific::inspect_raster(image->path);
    if (!raster) return domain::ErrorEnvelope::make(std::string(kScientificInspectFailedCode), raster.error().message());
    view.source = TiledSource{std::move(*raster)};
  } else {
    // The key carries the revision: project p1, image i7 at revision 3 gives "p1:i7:source:3", so
    // a later revision gets a key of its own.
    assets::AssetEntry entry{fmt::format("{}:{}:source:{}", image->project_text, image->image_text, image->record.revision),
                             image->path,
                             std::string(assets::mime_for_path(image->path)),
                             image->record.width,
                             image->record.height,
                             image->record.revision,
                             std::nullopt};
    view.source = DirectSource{call->state->assets->register_asset(std::move(entry)), true};
  }
  return view.to_json();
}

}  // namespace kestrova::desktop::commands::images
