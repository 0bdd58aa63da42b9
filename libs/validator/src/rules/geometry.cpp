#include "kestrova/validator/rules/geometry.hpp"

#include <algorithm>
#include <cmath>

#include "kestrova/validator/geom_util.hpp"
#include "text.hpp"

namespace kestrova::validator::rules::geometry {
namespace {

using platform::json::Value;
using text::num;
using text::number;

struct Context {
  const domain::ImageRecord& image;
  const domain::AnnotationId& annotation_id;
  const Thresholds& thresholds;
  std::vector<Finding>& out;

  void add(Finding&& finding) const {
    out.push_back(std::move(finding).on_image(image.id).on_annotation(annotation_id));
  }
};

constexpr std::string_view kRedrawBox = "Delete this box and draw it again.";
constexpr std::string_view kRedrawPolygon = "Delete this polygon and draw it again.";

void out_of_bounds(const Context& ctx, const domain::Geometry& geometry) {
  const auto box = geometry.bounding_box();
  if (!box) return;
  const double min_x = std::min(box->min_x, box->max_x), max_x = std::max(box->min_x, box->max_x);
  const double min_y = std::min(box->min_y, box->max_y), max_y = std::max(box->min_y, box->max_y);
  if (!std::isfinite(min_x) || !std::isfinite(min_y) || !std::isfinite(max_x) || !std::isfinite(max_y)) return;
  const double w = ctx.image.width, h = ctx.image.height;
  const double overshoot = std::max({0.0, max_x - w, max_y - h, -std::min(min_x, min_y)});
  if (!(overshoot > ctx.thresholds.bounds_tolerance_px)) return;
  Value evidence = Value::object();
  evidence["bbox"] = Value::array({min_x, min_y, max_x, max_y});
  evidence["imageWidth"] = ctx.image.width;
  evidence["imageHeight"] = ctx.image.height;
  evidence["overshootPx"] = overshoot;
  ctx.add(Finding::of("geometry.out_of_bounds", "annotation extends outside the image bounds")
              .advice("Clip the geometry to the image, or delete it.")
              .with_evidence(std::move(evidence)));
}

void tiny(const Context& ctx, double area) {
  if (!(area < ctx.thresholds.tiny_area_px2)) return;
  Value evidence = Value::object();
  evidence["areaPx"] = number(area);
  ctx.add(Finding::of("geometry.tiny_box", "annotation area is only " + text::fixed(area, 1) +
                                               "px\u00b2, likely a mis-click")
              .advice("Verify this annotation is intentional.")
              .with_evidence(std::move(evidence)));
}

void aspect(const Context& ctx, double width, double height) {
  const double ratio = std::max(width, height) / std::min(width, height);
  if (!(ratio > ctx.thresholds.max_box_aspect)) return;
  Value evidence = Value::object();
  evidence["ratio"] = number(ratio);
  evidence["width"] = width;
  evidence["height"] = height;
  ctx.add(Finding::of("geometry.extreme_aspect_ratio",
                      "box is " + text::fixed(ratio, 0) + " times longer than it is wide")
              .advice("Check the box was drawn as intended; thin slivers are usually a drag that slipped.")
              .with_evidence(std::move(evidence)));
}

void huge(const Context& ctx, double area) {
  const double image_area = static_cast<double>(ctx.image.width) * static_cast<double>(ctx.image.height);
  if (!(image_area > 0)) return;
  const double share = area / image_area;
  if (!(share >= ctx.thresholds.huge_area_share)) return;
  Value evidence = Value::object();
  evidence["areaShare"] = number(share);
  ctx.add(Finding::of("geometry.huge_box", "annotation covers " + text::fixed(share * 100, 0) + "% of the image")
              .advice("Confirm this is one object rather than the whole frame.")
              .with_evidence(std::move(evidence)));
}

void box_like(const Context& ctx, const domain::Geometry& geometry, double area, double width, double height) {
  out_of_bounds(ctx, geometry);
  tiny(ctx, area);
  aspect(ctx, width, height);
  huge(ctx, area);
}

bool usable_size(double width, double height) { return width > 0 && height > 0; }

void box(const Context& ctx, const domain::Geometry& geometry, const domain::geometry::Box& b) {
  const bool finite =
      std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) && std::isfinite(b.height);
  if (!finite || !usable_size(b.width, b.height)) {
    Value evidence = Value::object();
    evidence["x"] = number(b.x);
    evidence["y"] = number(b.y);
    evidence["width"] = number(b.width);
    evidence["height"] = number(b.height);
    ctx.add(Finding::of("geometry.invalid_box", "box has an unusable size or position (" + num(b.width) + " x " +
                                                    num(b.height) + " at " + num(b.x) + ", " + num(b.y) + ")")
                .advice(kRedrawBox)
                .with_evidence(std::move(evidence)));
    return;
  }
  box_like(ctx, geometry, b.width * b.height, b.width, b.height);
}

void oriented_box(const Context& ctx, const domain::Geometry& geometry, const domain::geometry::OrientedBox& b) {
  const bool finite = std::isfinite(b.cx) && std::isfinite(b.cy) && std::isfinite(b.width) &&
                      std::isfinite(b.height) && std::isfinite(b.angle_deg);
  if (!finite || !usable_size(b.width, b.height)) {
    Value evidence = Value::object();
    evidence["cx"] = number(b.cx);
    evidence["cy"] = number(b.cy);
    evidence["width"] = number(b.width);
    evidence["height"] = number(b.height);
    evidence["angleDeg"] = number(b.angle_deg);
    ctx.add(Finding::of("geometry.invalid_obb", "rotated box has an unusable size, centre or angle (" +
                                                    num(b.width) + " x " + num(b.height) + ")")
                .advice(kRedrawBox)
                .with_evidence(std::move(evidence)));
    return;
  }
  box_like(ctx, geometry, b.width * b.height, b.width, b.height);
}

void polygon(const Context& ctx, const domain::Geometry& geometry, const domain::geometry::Polygon& p) {
  auto invalid = [&](std::string message) {
    ctx.add(Finding::of("geometry.invalid_polygon", std::move(message)).advice(kRedrawPolygon));
  };
  if (p.rings.empty()) return invalid("polygon has no rings");
  for (const auto& ring : p.rings)
    for (const auto& point : ring)
      if (!std::isfinite(point.x) || !std::isfinite(point.y))
        return invalid("polygon has a coordinate that is not a number");

  std::vector<geom_util::Ring> cleaned;
  cleaned.reserve(p.rings.size());
  std::uint64_t removed = 0;
  for (const auto& ring : p.rings) {
    auto c = geom_util::clean_ring(ring);
    removed += c.removed;
    cleaned.push_back(std::move(c.ring));
  }
  if (removed > 0) {
    Value evidence = Value::object();
    evidence["removed"] = removed;
    ctx.add(Finding::of("geometry.duplicate_points", "polygon repeats " + num(removed) + " point(s)")
                .advice("Harmless, but simplifying the polygon removes them.")
                .with_evidence(std::move(evidence)));
  }
  for (const auto& ring : cleaned)
    if (ring.size() < 3)
      return invalid("polygon ring has only " + num(std::uint64_t{ring.size()}) +
                     " distinct point(s); a polygon needs three");
  if (geom_util::ring_is_collinear(cleaned.front()))
    return invalid("polygon encloses no area (its points lie on one line)");
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    if (!geom_util::cleaned_ring_self_intersects(cleaned[i])) continue;
    Value evidence = Value::object();
    evidence["ring"] = std::uint64_t{i};
    ctx.add(Finding::of("geometry.self_intersecting_polygon", "polygon has self-intersecting edges")
                .advice("Simplify or manually repair the polygon's vertex order.")
                .with_evidence(std::move(evidence)));
    out_of_bounds(ctx, geometry);
    return;
  }
  const double area = geom_util::shape_area(geom_util::validated_polygon_shape(std::move(cleaned)));
  out_of_bounds(ctx, geometry);
  tiny(ctx, area);
  huge(ctx, area);
}

}  // namespace

void check_one(const domain::ImageRecord& image, const domain::AnnotationId& annotation_id,
               const domain::annotation::Annotation& annotation, const Thresholds& thresholds,
               std::vector<Finding>& out) {
  const Context ctx{image, annotation_id, thresholds, out};
  const domain::Geometry& g = annotation.geometry;
  if (const auto* b = g.get_if<domain::geometry::Box>()) return box(ctx, g, *b);
  if (const auto* o = g.get_if<domain::geometry::OrientedBox>()) return oriented_box(ctx, g, *o);
  if (const auto* p = g.get_if<domain::geometry::Polygon>()) return polygon(ctx, g, *p);
}

std::vector<Finding> check(const ValidationInput& input) {
  std::vector<Finding> out;
  const AnnotationsByImage& annotations = *input.annotations;
  for (const auto& image : input.images) {
    const auto it = annotations.find(image.id);
    if (it == annotations.end()) continue;
    for (const auto& annotation : it->second) check_one(image, annotation.id, annotation, input.thresholds, out);
  }
  return out;
}

}  // namespace kestrova::validator::rules::geometry
