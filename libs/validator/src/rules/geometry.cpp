/*
 * Checks the boxes, rotated boxes and polygons of annotations for unusable, tiny, stretched, huge,
 * out-of-bounds or malformed geometry. Each problem becomes a Hit, a small record of numbers, and
 * Context::add either turns it into a Finding at once or stores it. check and check_one take the
 * first route. Pass takes the second: add gathers hits annotation by annotation, then finish
 * applies a cap per rule and builds findings for the hits that remain. Stored hits point at the
 * image record and annotation id, so both must outlive finish. The shape and bounds found on the
 * way are handed back to the caller for reuse.
 */
#include "kestrova/validator/rules/geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "kestrova/validator/geom_util.hpp"
#include "kestrova/validator/catalogue.hpp"
#include "shape_pass.hpp"
#include "../summarise.hpp"
#include "text.hpp"

namespace kestrova::validator::rules::geometry {
namespace {

using geom_util::Shape;
using platform::json::Value;
using text::num;
using text::number;

}  // namespace

// What a finding of the group needs, kept until the cap is known: the rule and its message
// form, and the numbers its message and evidence are made of.
enum class Kind : std::uint8_t {
  OutOfBounds,        // v: bbox, overshoot
  Tiny,               // v[0]: area
  Aspect,             // v: ratio, width, height
  Huge,               // v[0]: share
  InvalidBox,         // v: x, y, width, height
  InvalidObb,         // v: cx, cy, width, height, angle
  NoRings,
  NotANumber,
  TooFewPoints,       // n: distinct points
  Collinear,
  DuplicatePoints,    // n: removed
  SelfIntersecting,   // n: ring
};

// Borrows the image and the annotation id, so a stored hit is valid only while both objects stay
// alive and in place. What v and n hold depends on kind, as listed in Kind, and slots a kind does
// not use stay zero.
struct Hit {
  Kind kind;
  const domain::ImageRecord* image;
  const domain::AnnotationId* annotation_id;
  std::array<double, 5> v{};
  std::uint64_t n = 0;
};

namespace {

constexpr std::string_view kRedrawBox = "Delete this box and draw it again.";
constexpr std::string_view kRedrawPolygon = "Delete this polygon and draw it again.";

// Maps a kind to the rule it is reported under. The four kinds that break out of the switch share
// geometry.invalid_polygon, so Pass::finish counts them against one cap: with a cap of 10, six
// NoRings and six Collinear hits leave two unbuilt.
std::string_view rule_of(Kind kind) {
  switch (kind) {
    case Kind::OutOfBounds: return kOutOfBounds;
    case Kind::Tiny: return "geometry.tiny_box";
    case Kind::Aspect: return "geometry.extreme_aspect_ratio";
    case Kind::Huge: return "geometry.huge_box";
    case Kind::InvalidBox: return "geometry.invalid_box";
    case Kind::InvalidObb: return "geometry.invalid_obb";
    case Kind::DuplicatePoints: return "geometry.duplicate_points";
    case Kind::SelfIntersecting: return "geometry.self_intersecting_polygon";
    case Kind::NoRings:
    case Kind::NotANumber:
    case Kind::TooFewPoints:
    case Kind::Collinear: break;
  }
  return "geometry.invalid_polygon";
}

// The text doubles as a sort key in Pass::finish, where it separates hits on the same annotation.
// Rewording a message can therefore change which hits survive the cap.
std::string message_of(const Hit& hit) {
  const auto& v = hit.v;
  switch (hit.kind) {
    case Kind::OutOfBounds: return "annotation extends outside the image bounds";
    case Kind::Tiny: return "annotation area is only " + text::fixed(v[0], 1) + "px\u00b2, likely a mis-click";
    case Kind::Aspect: return "box is " + text::fixed(v[0], 0) + " times longer than it is wide";
    // v[0] is a fraction of the image area, so 0.95 is shown as 95.
    case Kind::Huge: return "annotation covers " + text::fixed(v[0] * 100, 0) + "% of the image";
    case Kind::InvalidBox:
      return "box has an unusable size or position (" + num(v[2]) + " x " + num(v[3]) + " at " + num(v[0]) + ", " +
             num(v[1]) + ")";
    // The message quotes the size alone, though the centre or the angle may be the bad value;
    // finding_of puts all five numbers in the evidence.
    case Kind::InvalidObb:
      return "rotated box has an unusable size, centre or angle (" + num(v[2]) + " x " + num(v[3]) + ")";
    case Kind::NoRings: return "polygon has no rings";
    case Kind::NotANumber: return "polygon has a coordinate that is not a number";
    case Kind::TooFewPoints:
      return "polygon ring has only " + num(hit.n) + " distinct point(s); a polygon needs three";
    case Kind::Collinear: return "polygon encloses no area (its points lie on one line)";
    case Kind::DuplicatePoints: return "polygon repeats " + num(hit.n) + " point(s)";
    case Kind::SelfIntersecting: return "polygon has self-intersecting edges";
  }
  return {};
}

// Expands a hit into the full finding. Evidence starts as null and stays null for the polygon
// kinds that have nothing to measure, which is how the end of the function knows not to attach it.
Finding finding_of(const Hit& hit) {
  const auto& v = hit.v;
  Value evidence;
  std::string_view advice;
  switch (hit.kind) {
    case Kind::OutOfBounds:
      evidence = Value::object();
      // These are the corners min x, min y, max x and max y, not a position with a size.
      evidence["bbox"] = Value::array({v[0], v[1], v[2], v[3]});
      evidence["imageWidth"] = hit.image->width;
      evidence["imageHeight"] = hit.image->height;
      evidence["overshootPx"] = v[4];
      advice = "Clip the geometry to the image, or delete it.";
      break;
    case Kind::Tiny:
      evidence = Value::object();
      evidence["areaPx"] = number(v[0]);
      advice = "Verify this annotation is intentional.";
      break;
    case Kind::Aspect:
      evidence = Value::object();
      evidence["ratio"] = number(v[0]);
      evidence["width"] = v[1];
      evidence["height"] = v[2];
      advice = "Check the box was drawn as intended; thin slivers are usually a drag that slipped.";
      break;
    case Kind::Huge:
      evidence = Value::object();
      evidence["areaShare"] = number(v[0]);
      advice = "Confirm this is one object rather than the whole frame.";
      break;
    case Kind::InvalidBox:
      evidence = Value::object();
      // A box may land here because one of these is NaN or infinite, and JSON has no literal for
      // either.
      evidence["x"] = number(v[0]);
      evidence["y"] = number(v[1]);
      evidence["width"] = number(v[2]);
      evidence["height"] = number(v[3]);
      advice = kRedrawBox;
      break;
    case Kind::InvalidObb:
      evidence = Value::object();
      evidence["cx"] = number(v[0]);
      evidence["cy"] = number(v[1]);
      evidence["width"] = number(v[2]);
      evidence["height"] = number(v[3]);
      evidence["angleDeg"] = number(v[4]);
      advice = kRedrawBox;
      break;
    case Kind::NoRings:
    case Kind::NotANumber:
    case Kind::TooFewPoints:
    case Kind::Collinear: advice = kRedrawPolygon; break;
    case Kind::DuplicatePoints:
      evidence = Value::object();
      evidence["removed"] = hit.n;
      advice = "Harmless, but simplifying the polygon removes them.";
      break;
    case Kind::SelfIntersecting:
      evidence = Value::object();
      // Zero-based position in the polygon's ring list. Cleaning keeps one ring per input ring, so
      // the position also fits the original geometry.
      evidence["ring"] = hit.n;
      advice = "Simplify or manually repair the polygon's vertex order.";
      break;
  }
  Finding f = Finding::of(rule_of(hit.kind), message_of(hit)).advice(advice);
  if (!evidence.is_null()) f = std::move(f).with_evidence(std::move(evidence));
  return std::move(f).on_image(hit.image->id).on_annotation(*hit.annotation_id);
}

// What the checks of one annotation share. It lives for a single call of check_one_shaped and owns
// nothing but the bounds. One of out and hits must be set.
struct Context {
  const domain::ImageRecord& image;
  const domain::AnnotationId& annotation_id;
  const Thresholds& thresholds;
  std::vector<Finding>* out;  // where findings go, or
  std::vector<Hit>* hits;     // where they wait to be built
  std::optional<geom_util::Bounds> bounds;  // finite_bounds of the geometry

  // Single exit for every problem found here. hits wins when it is set; otherwise out is
  // dereferenced without a test, so passing null for both would crash.
  void add(Kind kind, std::array<double, 5> v = {}, std::uint64_t n = 0) const {
    const Hit hit{kind, &image, &annotation_id, v, n};
    if (hits)
      hits->push_back(hit);
    else
      out->push_back(finding_of(hit));
  }
};

// Compares the bounds with the image rectangle from 0, 0 to width, height. Geometry without finite
// bounds is skipped, since no distance can be measured for it.
void out_of_bounds(const Context& ctx) {
  if (!ctx.bounds) return;
  const double min_x = ctx.bounds->min_x, max_x = ctx.bounds->max_x;
  const double min_y = ctx.bounds->min_y, max_y = ctx.bounds->max_y;
  const double w = ctx.image.width, h = ctx.image.height;
  // The furthest reach past any of the four sides, or 0 when inside. On a 640 x 480 image, bounds
  // of -3, 10, 650, 470 give the larger of 10 on the right and 3 on the left, so 10.
  const double overshoot = std::max({0.0, max_x - w, max_y - h, -std::min(min_x, min_y)});
  // An overshoot equal to the tolerance still passes.
  if (!(overshoot > ctx.thresholds.bounds_tolerance_px)) return;
  ctx.add(Kind::OutOfBounds, {min_x, min_y, max_x, max_y, overshoot});
}

void tiny(const Context& ctx, double area) {
  if (area < ctx.thresholds.tiny_area_px2) ctx.add(Kind::Tiny, {area});
}

// Needs both sides to be positive, or the division has no useful result; box and oriented_box make
// sure of that first. Dividing the longer side by the shorter treats both directions alike: 200 x
// 10 and 10 x 200 both give 20.
void aspect(const Context& ctx, double width, double height) {
  const double ratio = std::max(width, height) / std::min(width, height);
  if (ratio > ctx.thresholds.max_box_aspect) ctx.add(Kind::Aspect, {ratio, width, height});
}

void huge(const Context& ctx, double area) {
  // Both sides become double before the multiplication, so large dimensions cannot wrap around as
  // an integer product could.
  const double image_area = static_cast<double>(ctx.image.width) * static_cast<double>(ctx.image.height);
  // An image with a zero side has no area to take a share of, and dividing by it would give
  // infinity or NaN.
  if (!(image_area > 0)) return;
  const double share = area / image_area;
  // The limit itself counts as huge, unlike the strict tests in tiny and aspect. A 95 x 100 box on
  // a 100 x 100 image has a share of 0.95, and a box reaching past the image can have a share
  // above 1.
  if (share >= ctx.thresholds.huge_area_share) ctx.add(Kind::Huge, {share});
}

// The checks common to plain and rotated boxes, run once the size is known to be usable. They do
// not exclude one another, so one box can yield several findings, in this order.
void box_like(const Context& ctx, double area, double width, double height) {
  out_of_bounds(ctx);
  tiny(ctx, area);
  aspect(ctx, width, height);
  huge(ctx, area);
}

// NaN fails both comparisons, but infinity passes them, which is why the callers test for finite
// values as well.
bool usable_size(double width, double height) { return width > 0 && height > 0; }

void box(const Context& ctx, const domain::geometry::Box& b) {
  const bool finite =
      std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) && std::isfinite(b.height);
  // An unusable box gets this one finding and nothing more. Going on would feed zero, negative or
  // non-finite sides to the area and ratio checks and report nonsense on top.
  if (!finite || !usable_size(b.width, b.height)) {
    ctx.add(Kind::InvalidBox, {b.x, b.y, b.width, b.height});
    return;
  }
  box_like(ctx, b.width * b.height, b.width, b.height);
}

void oriented_box(const Context& ctx, const domain::geometry::OrientedBox& b) {
  const bool finite = std::isfinite(b.cx) && std::isfinite(b.cy) && std::isfinite(b.width) &&
                      std::isfinite(b.height) && std::isfinite(b.angle_deg);
  if (!finite || !usable_size(b.width, b.height)) {
    ctx.add(Kind::InvalidObb, {b.cx, b.cy, b.width, b.height, b.angle_deg});
    return;
  }
  // Turning a box changes neither its area nor its side ratio, so its own width and height serve
  // here. The angle matters to out_of_bounds alone, through bounds taken from the turned corners.
  box_like(ctx, b.width * b.height, b.width, b.height);
}

// The polygon's shape, when it has one.
std::optional<Shape> polygon(const Context& ctx, const domain::Geometry& geometry, const domain::geometry::Polygon& p) {
  // The stages depend on one another: rings must exist, then coordinates must be finite, repeated
  // points are removed, each ring needs three points, the first ring must enclose an area, and no
  // ring may cross itself. Moving a stage forward would run it on input it is not meant for.
  if (p.rings.empty()) {
    ctx.add(Kind::NoRings);
    return std::nullopt;
  }
  for (const auto& ring : p.rings)
    for (const auto& point : ring)
      if (!std::isfinite(point.x) || !std::isfinite(point.y)) {
        // Returning from inside both loops limits this to one finding per polygon, however many
        // coordinates are bad.
        ctx.add(Kind::NotANumber);
        // A shape leaves out rings of fewer than three points, which may hold the bad one.
        return geom_util::shape_of(geometry);
      }

  std::vector<geom_util::Ring> cleaned;
  cleaned.reserve(p.rings.size());
  std::uint64_t removed = 0;
  for (const auto& ring : p.rings) {
    auto c = geom_util::clean_ring(ring);
    // Summed over the rings, so a polygon gets one DuplicatePoints finding with the total.
    removed += c.removed;
    cleaned.push_back(std::move(c.ring));
  }
  // Reported without returning, so another finding can follow. A ring of A, A, B loses one point
  // here and then fails the next check with two points left.
  if (removed > 0) ctx.add(Kind::DuplicatePoints, {}, removed);
  for (const auto& ring : cleaned)
    if (ring.size() < 3) {
      ctx.add(Kind::TooFewPoints, {}, ring.size());
      return geom_util::shape_of(geometry);  // from the other rings
    }
  // Tests the first ring and no other. front() is valid because the polygon had at least one ring
  // and cleaning dropped none.
  if (geom_util::ring_is_collinear(cleaned.front())) {
    ctx.add(Kind::Collinear);
    return std::nullopt;
  }
  // Stops at the first ring that crosses itself. Bounds do not depend on the order of the points,
  // so the out-of-bounds check still runs, while the area checks are skipped and no shape is
  // returned.
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    if (!geom_util::cleaned_ring_self_intersects(cleaned[i])) continue;
    ctx.add(Kind::SelfIntersecting, {}, i);
    out_of_bounds(ctx);
    return std::nullopt;
  }
  // Every ring kept, finite and simple: the shape geom_util::shape_of would build.
  Shape shape = geom_util::validated_polygon_shape(std::move(cleaned));
  // cleaned has been moved into the shape and must not be read from here on. Polygons get the area
  // checks but no aspect check, as they have no width and height of their own.
  const double area = geom_util::shape_area(shape);
  out_of_bounds(ctx);
  tiny(ctx, area);
  huge(ctx, area);
  return shape;
}

}  // namespace

// Runs the checks that fit the geometry's type and returns its shape and bounds. At most one of b,
// o and p is set, and geometry of another type gives an empty result with no findings. Pass either
// out or hits, as Context::add requires.
Shaped check_one_shaped(const domain::ImageRecord& image, const domain::AnnotationId& annotation_id,
                        const domain::annotation::Annotation& annotation, const Thresholds& thresholds,
                        std::vector<Finding>* out, std::vector<Hit>* hits) {
  const domain::Geometry& g = annotation.geometry;
  const auto* b = g.get_if<domain::geometry::Box>();
  const auto* o = b ? nullptr : g.get_if<domain::geometry::OrientedBox>();
  const auto* p = b || o ? nullptr : g.get_if<domain::geometry::Polygon>();
  if (!b && !o && !p) return {};
  // The bounds are worked out once here, read by out_of_bounds and then returned to the caller.
  const Context ctx{image, annotation_id, thresholds, out, hits, finite_bounds(g)};
  std::optional<Shape> shape;
  if (b) {
    box(ctx, *b);
    // box only reports, and its verdict does not reach this point: shape_of decides by itself
    // whether there is a shape.
    shape = geom_util::shape_of(g);
  } else if (o) {
    oriented_box(ctx, *o);
    shape = geom_util::shape_of(g);
  } else {
    shape = polygon(ctx, g, *p);
  }
  // Bounds can be present without a shape, for example for a self-intersecting polygon with finite
  // points.
  return {std::move(shape), ctx.bounds};
}

// Builds findings straight into out, with no cap, and drops the shape and bounds.
void check_one(const domain::ImageRecord& image, const domain::AnnotationId& annotation_id,
               const domain::annotation::Annotation& annotation, const Thresholds& thresholds,
               std::vector<Finding>& out) {
  check_one_shaped(image, annotation_id, annotation, thresholds, &out, nullptr);
}

Pass::Pass(const Thresholds& thresholds) : thresholds_(thresholds) {}
Pass::~Pass() = default;

// The stored hits point at image and annotation.id, so neither may be a temporary or move before
// finish has run.
Shaped Pass::add(const domain::ImageRecord& image, const domain::annotation::Annotation& annotation) {
  return check_one_shaped(image, annotation.id, annotation, thresholds_, nullptr, &hits_);
}

// Applies the cap to each rule separately and appends one entry to unbuilt for each rule that
// exceeds it. With a cap of 3, a rule with 5 hits gives 3 findings and an entry counting 2. The
// result keeps the order in which hits were found; listing order decides just which ones survive.
std::vector<Finding> Pass::finish(std::uint64_t cap, std::vector<Unbuilt>& unbuilt) && {
  // Per rule past the cap, only its first `cap` hits in listing order are built: image,
  // annotation, message, then the order found.
  std::vector<std::vector<std::size_t>> by_rule;
  // Runs parallel to by_rule: rules[r] names the rule whose hit indices are in by_rule[r]. A
  // linear search is enough because rule_of has only a handful of results.
  std::vector<std::string_view> rules;
  for (std::size_t i = 0; i < hits_.size(); ++i) {
    const std::string_view rule = rule_of(hits_[i].kind);
    auto it = std::find(rules.begin(), rules.end(), rule);
    if (it == rules.end()) {
      rules.push_back(rule);
      by_rule.emplace_back();
      it = rules.end() - 1;
    }
    by_rule[static_cast<std::size_t>(it - rules.begin())].push_back(i);
  }
  std::vector<bool> left_out(hits_.size(), false);
  for (std::size_t r = 0; r < rules.size(); ++r) {
    std::vector<std::size_t>& order = by_rule[r];
    // Past this test the rule has more hits than the cap, so begin() + keep lies inside the range
    // even for a cap of 0, where all of its hits are left out.
    if (order.size() <= cap) continue;
    auto listed_before = [&](std::size_t a, std::size_t b) {
      const Hit& x = hits_[a];
      const Hit& y = hits_[b];
      if (x.image->id != y.image->id) return x.image->id < y.image->id;
      if (*x.annotation_id != *y.annotation_id) return *x.annotation_id < *y.annotation_id;
      if (const int c = message_of(x).compare(message_of(y)); c != 0) return c < 0;
      // Falling back to the index makes this a strict order without ties, so the set that survives
      // does not depend on how nth_element shuffles.
      return a < b;
    };
    const auto keep = static_cast<std::ptrdiff_t>(cap);
    // Moves the first cap hits in listing order to the front without sorting either part, which is
    // cheaper than a full sort and enough to mark the rest.
    std::nth_element(order.begin(), order.begin() + keep, order.end(), listed_before);
    for (auto it = order.begin() + keep; it != order.end(); ++it) left_out[*it] = true;
    unbuilt.push_back({rules[r], severity_of(rules[r]), order.size() - cap});
  }
  std::vector<Finding> out;
  out.reserve(hits_.size());
  for (std::size_t i = 0; i < hits_.size(); ++i)
    if (!left_out[i]) out.push_back(finding_of(hits_[i]));
  return out;
}

// Walks the images rather than the map, so annotations filed under an image that is not in the
// input are not looked at here.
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
