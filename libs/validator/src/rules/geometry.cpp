#include "kestrova/validator/rules/geometry.hpp"

#include <algorithm>
#include <cmath>

#include "kestrova/validator/geom_util.hpp"
#include "capped.hpp"
#include "shape_pass.hpp"
#include "text.hpp"

namespace kestrova::validator::rules::geometry {
namespace {

using geom_util::Shape;
using platform::json::Value;
using text::num;
using text::number;

struct Context {
  const domain::ImageRecord& image;
  const domain::AnnotationId& annotation_id;
  const Thresholds& thresholds;
  std::vector<Finding>& out;
  std::vector<OutOfBounds>* deferred;  // where out-of-bounds hits go instead of `out`, if set
  std::optional<geom_util::Bounds> bounds;  // finite_bounds of the geometry

  void add(Finding&& finding) const {
    out.push_back(std::move(finding).on_image(image.id).on_annotation(annotation_id));
  }
};

constexpr std::string_view kRedrawBox = "Delete this box and draw it again.";
constexpr std::string_view kRedrawPolygon = "Delete this polygon and draw it again.";

Finding out_of_bounds_finding(const OutOfBounds& hit) {
  Value evidence = Value::object();
  evidence["bbox"] = Value::array({hit.min_x, hit.min_y, hit.max_x, hit.max_y});
  evidence["imageWidth"] = hit.image->width;
  evidence["imageHeight"] = hit.image->height;
  evidence["overshootPx"] = hit.overshoot;
  return Finding::of(kOutOfBounds, "annotation extends outside the image bounds")
      .advice("Clip the geometry to the image, or delete it.")
      .with_evidence(std::move(evidence))
      .on_image(hit.image->id)
      .on_annotation(*hit.annotation_id);
}

void out_of_bounds(const Context& ctx) {
  if (!ctx.bounds) return;
  const double min_x = ctx.bounds->min_x, max_x = ctx.bounds->max_x;
  const double min_y = ctx.bounds->min_y, max_y = ctx.bounds->max_y;
  const double w = ctx.image.width, h = ctx.image.height;
  const double overshoot = std::max({0.0, max_x - w, max_y - h, -std::min(min_x, min_y)});
  if (!(overshoot > ctx.thresholds.bounds_tolerance_px)) return;
  const OutOfBounds hit{&ctx.image, &ctx.annotation_id, min_x, min_y, max_x, max_y, overshoot};
  if (ctx.deferred)
    ctx.deferred->push_back(hit);
  else
    ctx.out.push_back(out_of_bounds_finding(hit));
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

void box_like(const Context& ctx, double area, double width, double height) {
  out_of_bounds(ctx);
  tiny(ctx, area);
  aspect(ctx, width, height);
  huge(ctx, area);
}

bool usable_size(double width, double height) { return width > 0 && height > 0; }

void box(const Context& ctx, const domain::geometry::Box& b) {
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
  box_like(ctx, b.width * b.height, b.width, b.height);
}

void oriented_box(const Context& ctx, const domain::geometry::OrientedBox& b) {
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
  box_like(ctx, b.width * b.height, b.width, b.height);
}

// The polygon's shape, when it has one.
std::optional<Shape> polygon(const Context& ctx, const domain::Geometry& geometry, const domain::geometry::Polygon& p) {
  auto invalid = [&](std::string message) {
    ctx.add(Finding::of("geometry.invalid_polygon", std::move(message)).advice(kRedrawPolygon));
  };
  if (p.rings.empty()) {
    invalid("polygon has no rings");
    return std::nullopt;
  }
  for (const auto& ring : p.rings)
    for (const auto& point : ring)
      if (!std::isfinite(point.x) || !std::isfinite(point.y)) {
        invalid("polygon has a coordinate that is not a number");
        // A shape leaves out rings of fewer than three points, which may hold the bad one.
        return geom_util::shape_of(geometry);
      }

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
    if (ring.size() < 3) {
      invalid("polygon ring has only " + num(std::uint64_t{ring.size()}) +
              " distinct point(s); a polygon needs three");
      return geom_util::shape_of(geometry);  // from the other rings
    }
  if (geom_util::ring_is_collinear(cleaned.front())) {
    invalid("polygon encloses no area (its points lie on one line)");
    return std::nullopt;
  }
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    if (!geom_util::cleaned_ring_self_intersects(cleaned[i])) continue;
    Value evidence = Value::object();
    evidence["ring"] = std::uint64_t{i};
    ctx.add(Finding::of("geometry.self_intersecting_polygon", "polygon has self-intersecting edges")
                .advice("Simplify or manually repair the polygon's vertex order.")
                .with_evidence(std::move(evidence)));
    out_of_bounds(ctx);
    return std::nullopt;
  }
  // Every ring kept, finite and simple: the shape geom_util::shape_of would build.
  Shape shape = geom_util::validated_polygon_shape(std::move(cleaned));
  const double area = geom_util::shape_area(shape);
  out_of_bounds(ctx);
  tiny(ctx, area);
  huge(ctx, area);
  return shape;
}

}  // namespace

Shaped check_one_shaped(const domain::ImageRecord& image, const domain::AnnotationId& annotation_id,
                        const domain::annotation::Annotation& annotation, const Thresholds& thresholds,
                        std::vector<Finding>& out, std::vector<OutOfBounds>* deferred) {
  const domain::Geometry& g = annotation.geometry;
  const auto* b = g.get_if<domain::geometry::Box>();
  const auto* o = b ? nullptr : g.get_if<domain::geometry::OrientedBox>();
  const auto* p = b || o ? nullptr : g.get_if<domain::geometry::Polygon>();
  if (!b && !o && !p) return {};
  const Context ctx{image, annotation_id, thresholds, out, deferred, finite_bounds(g)};
  std::optional<Shape> shape;
  if (b) {
    box(ctx, *b);
    shape = geom_util::shape_of(g);
  } else if (o) {
    oriented_box(ctx, *o);
    shape = geom_util::shape_of(g);
  } else {
    shape = polygon(ctx, g, *p);
  }
  return {std::move(shape), ctx.bounds};
}

void check_one(const domain::ImageRecord& image, const domain::AnnotationId& annotation_id,
               const domain::annotation::Annotation& annotation, const Thresholds& thresholds,
               std::vector<Finding>& out) {
  check_one_shaped(image, annotation_id, annotation, thresholds, out, nullptr);
}

Pass::Pass(const Thresholds& thresholds) : thresholds_(thresholds) {}

Shaped Pass::add(const domain::ImageRecord& image, const domain::annotation::Annotation& annotation) {
  return check_one_shaped(image, annotation.id, annotation, thresholds_, out_, &out_of_bounds_);
}

std::vector<Finding> Pass::finish(std::uint64_t cap, std::uint64_t& unbuilt) && {
  unbuilt = capped::keep_listed(out_of_bounds_, cap);
  out_.reserve(out_.size() + out_of_bounds_.size());
  for (const OutOfBounds& hit : out_of_bounds_) out_.push_back(out_of_bounds_finding(hit));
  return std::move(out_);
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
