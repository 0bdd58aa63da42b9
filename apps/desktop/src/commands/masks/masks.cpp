/*
 * Answers a mask annotation's outline as JSON. The handler checks the argument and the state, then
 * get_outline finds the annotation, loads its tiles and traces them. Two kinds of nothing are kept
 * apart: a missing project or annotation is an error, while a geometry that is no mask, or tiles
 * that fail to load, give null.
 */
#include "commands/masks/masks.hpp"

#include "commands/masks/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/id_args.hpp"
#include "kestrova/editing/annotation_index.hpp"
#include "kestrova/editing/apply.hpp"
#include "kestrova/image_engine/outline.hpp"
#include "kestrova/platform/log.hpp"

namespace kestrova::desktop::commands {
namespace masks {

std::expected<std::optional<domain::geometry::Ring>, domain::ErrorEnvelope> get_outline(
    state::AppState& state, const domain::AnnotationId& annotation_id) {
  // Held until the function returns, so the tracing runs under it too: close_project, which takes
  // the same lock, waits until the ring is finished.
  auto open = state.open_project.lock_recover();
  if (!*open) return std::unexpected(domain::ErrorEnvelope::make(std::string(kNoProjectCode), std::string(kNoProjectMessage)));
  editing::OpenProject& project = **open;
  auto where = editing::locate(project, annotation_id);
  if (!where)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(editing::kNotFoundCode), std::string(editing::kNotFoundMessage)));
  // A copy, so the mask pointer taken from it stays valid whatever loading the tiles does to the
  // project.
  const domain::Geometry geometry = project.annotations_by_image[where->image][where->at].geometry;
  const auto* mask = geometry.get_if<domain::geometry::Mask>();
  if (mask == nullptr) return std::nullopt;
  auto tiles = project.get_or_load_mask(mask->mask_ref.mask_id, mask->width, mask->height);
  if (!tiles) {
    platform::log::warn(kTarget, kNoOutline, {{"code", tiles.error().code}, {"message", tiles.error().message}});
    return std::nullopt;
  }
  return image_engine::conversions::mask_to_polygon(*tiles, image_engine::conversions::kOutlineTolerance);
}

namespace {

Outcome handle_get_outline(Invocation& in) {
  auto id = in.args().required<domain::AnnotationId>("annotationId");
  if (!id) return id.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  auto outline = get_outline(**state, *id);
  if (!outline) return std::move(outline.error());
  // The outer layer was the error, the inner one says whether there is a ring; its absence is a
  // successful null.
  if (!*outline) return Json(nullptr);
  return platform::json::to_value(**outline);
}

}  // namespace
}  // namespace masks

namespace masks {

void register_outline_commands(CommandTable& table) {
  table.add(CommandEntry{masks::kGetOutline, Kind::Sync, SpanFields::with({{"annotationId", "annotation_id"}}),
                         &masks::handle_get_outline});
}

}  // namespace masks

}  // namespace kestrova::desktop::commands
