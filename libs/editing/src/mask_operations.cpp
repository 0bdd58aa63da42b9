// The brush and move operations on mask annotations.

#include <algorithm>
#include <cmath>
#include <limits>


#include "kestrova/editing/annotation_index.hpp"
#include "kestrova/editing/apply.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/platform/ulid.hpp"
#include "mask_steps.hpp"

namespace kestrova::editing {
namespace {

using domain::Annotation;
using image_engine::mask::MaskTiles;
using image_engine::mask::MaskValue;
using image_engine::mask::TileKey;
using Result = std::expected<ApplyResult, domain::ErrorEnvelope>;

// floor(v / 64) as a tile index, saturated to 32 bits; NaN gives 0.
std::int32_t tile_index(double v) {
  // Floor, not a plain cast, so that negative positions stay off the canvas: -0.5 gives tile -1,
  // where truncation would give 0. 130 gives tile 2.
  const double t = std::floor(v / 64.0);
  // NaN fails both comparisons below and would reach the cast, which is undefined for it, as for
  // values outside 32 bits.
  if (std::isnan(t)) return 0;
  if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(t);
}

// Every canvas tile a stroke can reach, as it is before the stroke. Each point's tile range is
// clipped to the canvas before it is walked, so a huge radius costs no more than the canvas.
UndoEntry::TilesBefore record_tiles(const MaskTiles& mask, const std::vector<StrokePoint>& points, double radius) {
  UndoEntry::TilesBefore saved;
  // Without pixels there is no last tile, and `width - 1` below would start from 0.
  if (mask.width() == 0 || mask.height() == 0) return saved;
  // A radius below half a pixel, or NaN, is taken as 0.5, so each point still covers some ground.
  const double r = std::isnan(radius) || radius < 0.5 ? 0.5 : radius;
  // Tiles are 64 pixels wide and the last may be partly used: width 130 gives 129 / 64 = 2, so
  // columns 0 to 2.
  const std::int32_t last_col = static_cast<std::int32_t>((mask.width() - 1) / 64);
  const std::int32_t last_row = static_cast<std::int32_t>((mask.height() - 1) / 64);
  for (const auto& [x, y] : points) {
    // With x = 60 and r = 10 the span 50 to 70 gives columns 0 and 1. A point far off the canvas
    // gives an empty range, such as x = -100: c0 is 0, c1 is -2, and the loops do not run.
    const std::int32_t c0 = std::max(tile_index(x - r), 0), c1 = std::min(tile_index(x + r), last_col);
    const std::int32_t r0 = std::max(tile_index(y - r), 0), r1 = std::min(tile_index(y + r), last_row);
    for (std::int32_t ty = r0; ty <= r1; ++ty)
      for (std::int32_t tx = c0; tx <= c1; ++tx) {
        // A new entry starts out empty, which stands for "no such tile before the stroke"; it is
        // filled only if the mask has the tile. Discs that overlap meet the same key again, and
        // the copy is not repeated.
        auto [it, fresh] = saved.try_emplace({tx, ty});
        if (!fresh) continue;
        if (const auto* tile = mask.tiles().find(TileKey{tx, ty})) it->second = *tile;
      }
  }
  return saved;
}

// Counts pixels that differ between the saved tiles and the mask now. Only saved tiles are looked
// at, so record_tiles must have covered the whole stroke. A missing tile counts as all zero: one
// that was absent and now has 12 non-zero bytes adds 12.
std::uint64_t changed_pixels(const MaskTiles& mask, const UndoEntry::TilesBefore& saved) {
  std::uint64_t changed = 0;
  for (const auto& [key, before] : saved) {
    const auto* now = mask.tiles().find(TileKey{key.first, key.second});
    for (std::size_t i = 0; i < image_engine::mask::kTileBytes; ++i) {
      const bool was = before && (*before)[i] != 0;
      const bool is = now && (*now)[i] != 0;
      if (before && now)
        changed += (*before)[i] != (*now)[i];
      else
        changed += was || is;
    }
  }
  return changed;
}

// The mask annotation a paint or move changes, a copy of it as it is, and its mask for change.
struct MaskTarget {
  // Refers to the element in the project's own list, so nothing may be added to or removed from
  // that list while the target is in use.
  Annotation& annotation;
  Annotation before;
  std::string mask_id;
  std::reference_wrapper<MaskTiles> mask;
};

// The checks that can refuse come before mask_for_edit, because that call marks the mask dirty.
// `before` is copied here, ahead of any change by the caller.
std::expected<MaskTarget, domain::ErrorEnvelope> mask_target(OpenProject& project, const domain::AnnotationId& id) {
  auto where = locate(project, id);
  if (!where) return std::unexpected(refusal(kNotFoundCode, kNotFoundMessage));
  Annotation& a = project.annotations_by_image[where->image][where->at];
  const auto* geometry = a.geometry.get_if<domain::geometry::Mask>();
  if (geometry == nullptr) return std::unexpected(refusal(kNotAMaskCode, kNotAMaskMessage));
  auto mask = project.mask_for_edit(geometry->mask_ref.mask_id, geometry->width, geometry->height);
  if (!mask) return std::unexpected(std::move(mask.error()));
  return MaskTarget{a, a, geometry->mask_ref.mask_id, *mask};
}

}  // namespace

std::string new_mask_id() { return platform::Ulid::generate().to_string(); }

Result create_mask_with_stroke(OpenProject& project, const operations::CreateMaskWithStroke& op,
                               const domain::UserId& user) {
  if (!class_known(project, op.class_id)) return std::unexpected(unknown_class(op.class_id));
  const domain::ImageRecord* record = project.record(op.image_id);
  if (record == nullptr) return std::unexpected(refusal(kUnknownImageCode, kUnknownImageMessage));

  // The stroke is drawn on a local mask first, so a stroke that lands wholly off the canvas is
  // refused with the project untouched.
  MaskTiles mask(record->width, record->height);
  stamp_stroke(mask, op.points, op.radius, false);
  if (mask.pixel_count() == 0)
    return std::unexpected(refusal(kStrokePaintedNothingCode, kStrokePaintedNothingMessage));
  // Read now, since the mask is moved into the cache two lines down.
  const std::uint64_t painted = mask.pixel_count();
  const std::string mask_id = new_mask_id();
  project.insert_mask(mask_id, std::move(mask));

  Annotation a;
  a.id = domain::AnnotationId::generate();
  a.image_id = op.image_id;
  a.class_id = op.class_id;
  // A new mask starts at revision 0; each later paint or move adds one.
  a.geometry = domain::geometry::Mask{domain::geometry::MaskRef{mask_id, 0}, record->width, record->height};
  a.source_format = domain::SourceFormat::Native;
  a.created_by = user;
  a.updated_by = user;
  // The list gets a copy, as `a` is still needed for the index and is then moved into the undo
  // entry.
  project.annotations_by_image[op.image_id].push_back(a);
  note_added(project, a.id, op.image_id);
  return finish_operation(project, UndoEntry{UndoEntry::Create{std::move(a)}}, painted);
}

Result paint_mask(OpenProject& project, const operations::PaintMask& op, const domain::UserId& user) {
  auto target = mask_target(project, op.annotation_id);
  if (!target) return std::unexpected(std::move(target.error()));
  auto& [a, before, mask_id, mask] = *target;

  // The order matters: tiles are saved before the stroke, and the count compares them with the
  // mask after it, before `saved` is moved into the step.
  UndoEntry::TilesBefore saved = record_tiles(mask, op.points, op.radius);
  stamp_stroke(mask, op.points, op.radius, op.erase);
  const std::uint64_t painted = changed_pixels(mask, saved);
  // Erasing the last pixel does not remove the annotation; the result only reports that the mask
  // is now empty.
  const bool empty = mask.get().pixel_count() == 0;

  a.geometry.get_if<domain::geometry::Mask>()->mask_ref.revision += 1;
  mark_changed(a, user);
  // `a` is copied after its revision and change marks are updated, so the step holds the
  // annotation on both sides of the stroke.
  UndoEntry::PaintMask step{std::move(before), a, mask_id, std::move(saved), {}, op.radius, op.erase};
  step.points.reserve(op.points.size());
  for (const auto& [x, y] : op.points) step.points.push_back(domain::geometry::Point{x, y});
  return finish_operation(project, UndoEntry{std::move(step)}, painted, empty);
}

Result translate_mask(OpenProject& project, const operations::TranslateMask& op, const domain::UserId& user) {
  auto target = mask_target(project, op.annotation_id);
  if (!target) return std::unexpected(std::move(target.error()));
  auto& [a, before, mask_id, mask] = *target;

  const auto move = mask.get().clamp_translation(op.dx, op.dy);
  // Refused only when neither axis can move, and before pixels or annotation change; a clamped
  // move of 0 and 3 still goes ahead.
  if (move.dx == 0 && move.dy == 0) return std::unexpected(refusal(kMaskAtEdgeCode, kMaskAtEdgeMessage));
  mask.get() = mask.get().translated(op.dx, op.dy);

  a.geometry.get_if<domain::geometry::Mask>()->mask_ref.revision += 1;
  mark_changed(a, user);
  // The entry keeps the clamped shift, not the one asked for.
  return finish_operation(project, UndoEntry{UndoEntry::TranslateMask{std::move(before), a, mask_id, move.dx, move.dy}});
}

}  // namespace kestrova::editing
