// convertGeometry: a shape rebuilt as another geometry kind.

#include "kestrova/editing/annotation_index.hpp"
#include "kestrova/editing/apply.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/image_engine/conversions.hpp"
#include "kestrova/image_engine/outline.hpp"
#include "mask_steps.hpp"

namespace kestrova::editing {
namespace {

namespace conv = image_engine::conversions;
using domain::Geometry;
using image_engine::mask::MaskTiles;
using Built = std::expected<Geometry, domain::ErrorEnvelope>;

struct Canvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

Built unsupported() { return std::unexpected(refusal(kUnsupportedConversionCode, kUnsupportedConversionMessage)); }

// Turns a failure from a geometry constructor into an invalid-geometry refusal. The box, polygon
// and oriented box results below pass through here, so none is used unless its constructor
// accepted it.
Built checked(std::expected<Geometry, domain::DomainError> made) {
  if (!made) return std::unexpected(refusal(kInvalidGeometryCode, made.error().to_string()));
  return std::move(*made);
}

// Corners at (10, 20) and (40, 60) give a box at (10, 20) that is 30 wide and 40 high. A source
// without a bounding box is refused as unsupported.
Built box_around(const Geometry& source) {
  auto bounds = source.bounding_box();
  if (!bounds) return unsupported();
  return checked(Geometry::new_box(bounds->min_x, bounds->min_y, bounds->max_x - bounds->min_x,
                                   bounds->max_y - bounds->min_y));
}

// The corners become a single ring in the order given, and the first one isn't repeated at the
// end.
Built from_corners(const std::array<domain::geometry::Point, 4>& corners) {
  return checked(Geometry::new_polygon({domain::geometry::Ring(corners.begin(), corners.end())}));
}

Built from_obb(std::optional<domain::geometry::OrientedBox> obb) {
  if (!obb) return unsupported();
  return checked(Geometry::new_oriented_box(obb->cx, obb->cy, obb->width, obb->height, obb->angle_deg));
}

// Shapes to the three non-mask kinds, and the pixels of a shape for a new mask.
struct Converter {
  // Held by reference, so a Converter must not outlive the operation its target came from.
  const ConversionTarget& target;
  // Read by pixels alone; the shape-to-shape operators work without it.
  Canvas canvas;

  // The visit over the source picks an overload, and each overload that has a choice tests the
  // target kind, so together they form the table of allowed conversions. Asking for the kind the
  // shape already has ends as unsupported.
  Built operator()(const domain::geometry::Box& b) const {
    return std::visit(
        [&](const auto& t) -> Built {
          using T = std::decay_t<decltype(t)>;
          // Corners run round the box from its origin: 30x40 at (10, 20) gives (10, 20), (40, 20),
          // (40, 60), (10, 60). As an oriented box the same shape is centred on (25, 40) with
          // angle 0.
          if constexpr (std::is_same_v<T, ConversionTarget::Polygon>)
            return from_corners({domain::geometry::Point{b.x, b.y}, {b.x + b.width, b.y},
                                 {b.x + b.width, b.y + b.height}, {b.x, b.y + b.height}});
          else if constexpr (std::is_same_v<T, ConversionTarget::Obb>)
            return checked(Geometry::new_oriented_box(b.x + 0.5 * b.width, b.y + 0.5 * b.height, b.width, b.height, 0));
          else
            return unsupported();
        },
        target.kind);
  }
  Built operator()(const domain::geometry::OrientedBox& o) const {
    return std::visit(
        [&](const auto& t) -> Built {
          using T = std::decay_t<decltype(t)>;
          // The angle is lost here, since the result is the upright box around the rotated one.
          if constexpr (std::is_same_v<T, ConversionTarget::Box>)
            return box_around(Geometry(o));
          else if constexpr (std::is_same_v<T, ConversionTarget::Polygon>)
            return from_corners(conv::obb_corners(o));
          else
            return unsupported();
        },
        target.kind);
  }
  Built operator()(const domain::geometry::Polygon& p) const {
    return std::visit(
        [&](const auto& t) -> Built {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, ConversionTarget::Box>) {
            return box_around(Geometry(p));
          } else if constexpr (std::is_same_v<T, ConversionTarget::Obb>) {
            // The points of all rings are pooled, because the oriented box is fitted to the
            // polygon as a whole.
            std::vector<domain::geometry::Point> all;
            for (const auto& ring : p.rings) all.insert(all.end(), ring.begin(), ring.end());
            return from_obb(conv::points_to_obb(all));
          } else {
            return unsupported();
          }
        },
        target.kind);
  }
  // A box is the one target open to keypoints: the other shapes are refused here, and pixels has
  // no case for them, which rules out a mask.
  Built operator()(const domain::geometry::Keypoints& k) const {
    if (std::holds_alternative<ConversionTarget::Box>(target.kind)) return box_around(Geometry(k));
    return unsupported();
  }
  // Masks are converted from their tiles by from_mask. This overload is there because std::visit
  // needs one for each geometry kind.
  Built operator()(const domain::geometry::Mask&) const { return unsupported(); }

  // The pixels of a shape; none for a kind the table cannot fill.
  std::optional<MaskTiles> pixels(const Geometry& source) const {
    if (const auto* b = source.get_if<domain::geometry::Box>()) return conv::box_to_mask(canvas.width, canvas.height, *b);
    // Filled as a polygon of its four corners, after the rotation has been worked into them.
    if (const auto* o = source.get_if<domain::geometry::OrientedBox>())
      return conv::polygon_to_mask(conv::obb_corners(*o), canvas.width, canvas.height);
    if (const auto* p = source.get_if<domain::geometry::Polygon>())
      return conv::rings_to_mask(p->rings, canvas.width, canvas.height);
    return std::nullopt;
  }
};

// Works on the tiles, so the mask must be loaded first. If no box, rings or oriented box can be
// drawn from it, the conversion is refused as unsupported.
Built from_mask(const MaskTiles& mask, const ConversionTarget& target) {
  return std::visit(
      [&](const auto& t) -> Built {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, ConversionTarget::Box>) {
          auto box = conv::mask_to_box(mask);
          if (!box) return unsupported();
          return checked(Geometry::new_box(box->x, box->y, box->width, box->height));
        } else if constexpr (std::is_same_v<T, ConversionTarget::Polygon>) {
          auto rings = conv::mask_to_polygons(mask, t.tolerance);
          if (!rings) return unsupported();
          return checked(Geometry::new_polygon(std::move(*rings)));
        } else if constexpr (std::is_same_v<T, ConversionTarget::Obb>) {
          return from_obb(conv::mask_to_obb(mask));
        } else {
          // convert_geometry turns a mask-to-mask request away before it calls this, so the branch
          // is here to complete the visit.
          return std::unexpected(refusal(kAlreadyAMaskCode, kAlreadyAMaskMessage));
        }
      },
      target.kind);
}

}  // namespace

// The new geometry is built in full before the annotation is touched, so a refusal at any stage
// leaves the annotation as it was. The step is recorded as a plain update, which means undo puts
// back the whole earlier annotation.
std::expected<ApplyResult, domain::ErrorEnvelope> convert_geometry(OpenProject& project,
                                                                 const operations::ConvertGeometry& op,
                                                                 const domain::UserId& user) {
  auto where = locate(project, op.annotation_id);
  if (!where) return std::unexpected(refusal(kNotFoundCode, kNotFoundMessage));
  const domain::ImageRecord* record = project.record(where->image);
  const Canvas canvas{record ? record->width : 0, record ? record->height : 0};
  // A copy, so building the new shape doesn't depend on a reference into the annotation list.
  const Geometry source = project.annotations_by_image[where->image][where->at].geometry;
  const bool to_mask = std::holds_alternative<ConversionTarget::Mask>(op.target.kind);

  Built made;
  std::optional<std::string> new_mask;
  if (const auto* m = source.get_if<domain::geometry::Mask>()) {
    if (to_mask) return std::unexpected(refusal(kAlreadyAMaskCode, kAlreadyAMaskMessage));
    auto mask = project.get_or_load_mask(m->mask_ref.mask_id, m->width, m->height);
    if (!mask) return std::unexpected(std::move(mask.error()));
    // The pixels have to be counted in the tiles, because the geometry holds just a mask reference
    // and the canvas size. The source mask isn't removed after a conversion, as the undo entry
    // still refers to it.
    if (mask->get().pixel_count() == 0) return std::unexpected(refusal(kEmptyMaskCode, kEmptyMaskMessage));
    made = from_mask(*mask, op.target);
  } else if (to_mask) {
    const Converter convert{op.target, canvas};
    auto pixels = convert.pixels(source);
    // Only keypoints get here without pixels, since mask sources took the branch above.
    if (!pixels) return std::unexpected(refusal(kUnsupportedConversionCode, kUnsupportedConversionMessage));
    new_mask = new_mask_id();
    // The tiles are stored under the new id before an annotation refers to it.
    project.insert_mask(*new_mask, std::move(*pixels));
    made = Geometry(domain::geometry::Mask{domain::geometry::MaskRef{*new_mask, 0}, canvas.width, canvas.height});
  } else {
    made = std::visit(Converter{op.target, canvas}, source.variant());
  }
  if (!made) return std::unexpected(std::move(made.error()));

  // where is used a second time, so the steps above must not add, remove or reorder annotations.
  domain::Annotation& a = project.annotations_by_image[where->image][where->at];
  domain::Annotation before = a;
  a.geometry = std::move(*made);
  mark_changed(a, user);
  return finish_operation(project, UndoEntry{UndoEntry::Update{std::move(before), a}});
}

}  // namespace kestrova::editing
