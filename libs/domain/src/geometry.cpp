/*
 * Builds checked geometries and computes their bounds, corners and areas. The factories return an
 * error instead of a geometry when sizes are not positive or numbers are not finite. Bounds are
 * found by visiting the stored shape with BoundsOf, which gathers points in Extremes, while
 * rings_area combines ring_area and point_in_ring to tell holes from filled rings.
 */
#include "kestrova/domain/geometry.hpp"

#include "kestrova/domain/number_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace kestrova::domain::geometry {
namespace {

using number_text::message_number;

bool finite(double v) { return std::isfinite(v); }
bool valid_size(double v) { return std::isfinite(v) && v > 0.0; }

DomainError invalid(std::string detail) { return DomainError::InvalidGeometry{std::move(detail)}; }

// Starts inverted, with minimums at +infinity and maximums at -infinity, so the first point added
// sets all four sides. With no points the box stays inverted, so callers whose shape may be empty
// must check before using box().
struct Extremes {
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();

  // fmin/fmax pass over a NaN coordinate instead of propagating it.
  void add(double x, double y) {
    min_x = std::fmin(min_x, x);
    min_y = std::fmin(min_y, y);
    max_x = std::fmax(max_x, x);
    max_y = std::fmax(max_y, y);
  }
  BoundingBox box() const { return {min_x, min_y, max_x, max_y}; }
};

struct BoundsOf {
  std::optional<BoundingBox> operator()(const Box& b) const {
    return BoundingBox{b.x, b.y, b.x + b.width, b.y + b.height};
  }
  std::optional<BoundingBox> operator()(const OrientedBox& b) const {
    Extremes e;
    for (const Point& p : oriented_box_corners(b)) e.add(p.x, p.y);
    return e.box();
  }
  std::optional<BoundingBox> operator()(const Polygon& p) const {
    Extremes e;
    for (const Ring& ring : p.rings)
      for (const Point& pt : ring) e.add(pt.x, pt.y);
    // min_x is still infinite when no ring had a point or every x was NaN, and then there is no
    // box to give.
    if (!std::isfinite(e.min_x)) return std::nullopt;
    return e.box();
  }
  std::optional<BoundingBox> operator()(const Mask& m) const {
    // The box spans the mask's full width and height from the origin; it is not tightened to the
    // marked pixels.
    return BoundingBox{0.0, 0.0, static_cast<double>(m.width), static_cast<double>(m.height)};
  }
  std::optional<BoundingBox> operator()(const Keypoints& k) const {
    Extremes e;
    bool any = false;
    for (const Keypoint& kp : k.points) {
      // The coordinates of an unlabeled keypoint must not stretch the box. When all keypoints are
      // unlabeled, or there are none, the result is empty.
      if (kp.visibility == KeypointVisibility::NotLabeled) continue;
      any = true;
      e.add(kp.x, kp.y);
    }
    if (!any) return std::nullopt;
    return e.box();
  }
};

}  // namespace

std::expected<Geometry, DomainError> Geometry::new_box(double x, double y, double width, double height) {
  if (!finite(x) || !finite(y))
    return std::unexpected(
        invalid(fmt::format("box position must be finite, got ({}, {})", message_number(x), message_number(y))));
  if (!valid_size(width) || !valid_size(height))
    return std::unexpected(invalid(fmt::format("box width/height must be finite and > 0, got {}x{}",
                                               message_number(width), message_number(height))));
  return Geometry(Box{x, y, width, height});
}

std::expected<Geometry, DomainError> Geometry::new_oriented_box(double cx, double cy, double width, double height,
                                                                double angle_deg) {
  if (!valid_size(width) || !valid_size(height))
    return std::unexpected(invalid(fmt::format("oriented box width/height must be finite and > 0, got {}x{}",
                                               message_number(width), message_number(height))));
  if (!finite(cx) || !finite(cy) || !finite(angle_deg))
    return std::unexpected(invalid("oriented box centre and angle must be finite"));
  return Geometry(OrientedBox{cx, cy, width, height, angle_deg});
}

std::expected<Geometry, DomainError> Geometry::new_polygon(std::vector<Ring> rings) {
  // Taken by value: on failure the rings are discarded with this frame.
  if (rings.empty()) return std::unexpected(invalid("polygon must have at least one ring"));
  for (const Ring& ring : rings) {
    // The first and last points are joined implicitly by the area and inside tests, so a triangle
    // needs just 3 points. A ring of 2 is reported with count 2 before its coordinates are looked
    // at.
    if (ring.size() < 3) return std::unexpected(DomainError::PolygonRingTooShort{ring.size()});
    for (const Point& p : ring)
      if (!finite(p.x) || !finite(p.y)) return std::unexpected(invalid("polygon points must be finite"));
  }
  return Geometry(Polygon{std::move(rings)});
}

std::optional<BoundingBox> Geometry::bounding_box() const { return std::visit(BoundsOf{}, variant()); }

// The tag is looked up by the variant index, so kGeometryTags must list its tags in the order of
// the variant's alternatives.
std::string_view type_tag(const Geometry& geometry) { return kGeometryTags[geometry.index()]; }

// (ux, uy) is half the width and (vx, vy) half the height, both turned by the angle, which is
// converted from degrees to radians first. The corners go round the box, starting from the one at
// minus both halves. For centre (0,0), size 4x2 and 90 degrees, they come out as about (1,-2),
// (1,2), (-1,2), (-1,-2).
std::array<Point, 4> oriented_box_corners(const OrientedBox& b) {
  const double theta = b.angle_deg * 0.017453292519943295;
  const double s = std::sin(theta);
  const double c = std::cos(theta);
  const double hw = 0.5 * b.width;
  const double hh = 0.5 * b.height;
  const double ux = hw * c, uy = hw * s;
  const double vx = -hh * s, vy = hh * c;
  return {Point{b.cx - ux - vx, b.cy - uy - vy}, Point{b.cx + ux - vx, b.cy + uy - vy},
          Point{b.cx + ux + vx, b.cy + uy + vy}, Point{b.cx - ux + vx, b.cy - uy + vy}};
}

// Shoelace formula: the cross products of neighbouring points add up to twice the signed area. The
// absolute value makes the winding direction irrelevant. For (0,0), (4,0), (4,3) the terms are 0,
// 12 and 0, giving 6.
double ring_area(std::span<const Point> ring) {
  const std::size_t n = ring.size();
  if (n < 3) return 0.0;
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const Point& a = ring[k];
    const Point& b = ring[k + 1 == n ? 0 : k + 1];
    sum += a.x * b.y - b.x * a.y;
  }
  return std::fabs(sum) * 0.5;
}

// Even-odd test with a ray going towards larger x: each edge crossed flips the answer. For (1,1)
// in the square from (0,0) to (4,4), the edge at x=4 flips it and the one at x=0 does not, so the
// point is inside.
bool point_in_ring(Point p, std::span<const Point> ring) {
  const std::size_t n = ring.size();
  if (n < 2) return false;
  bool inside = false;
  for (std::size_t k = 0; k < n; ++k) {
    const Point& a = ring[k];
    const Point& b = ring[k + 1 == n ? 0 : k + 1];
    // The first test passes only when the edge's ends lie on different sides of p.y. This skips
    // horizontal edges, so the division is never by zero, and counts a vertex at exactly p.y for
    // just one side.
    if ((a.y > p.y) != (b.y > p.y) && p.x < a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y)) inside = !inside;
  }
  return inside;
}

// A ring within an odd number of larger rings is a hole and is subtracted; at an even depth it is
// added. A 10x10 ring holding a 4x4 ring that holds a 2x2 ring gives 100 - 16 + 4 = 88.
double rings_area(std::span<const Ring> rings) {
  if (rings.empty()) return 0.0;
  std::vector<double> areas;
  areas.reserve(rings.size());
  for (const Ring& r : rings) areas.push_back(ring_area(r));

  // Ring i lies inside ring j when more than half of its points are inside j.
  auto lies_inside = [&](std::size_t i, std::size_t j) {
    std::size_t count = 0;
    for (const Point& p : rings[i])
      if (point_in_ring(p, rings[j])) ++count;
    return 2 * count > rings[i].size();
  };

  double total = 0.0;
  for (std::size_t i = 0; i < rings.size(); ++i) {
    if (rings[i].empty()) continue;
    std::size_t containers = 0;
    // Only a strictly larger ring can be a container, so two rings of equal area never count as
    // holes in each other.
    for (std::size_t j = 0; j < rings.size(); ++j)
      if (j != i && areas[j] > areas[i] && lies_inside(i, j)) ++containers;
    if (containers % 2 == 1)
      total -= areas[i];
    else
      total += areas[i];
  }
  // NaN coordinates or overlapping rings can leave a total that is no area; callers get 0 in that
  // case.
  if (std::isnan(total) || total < 0.0) return 0.0;
  return total;
}

// Only ASCII letters, digits, '-' and '_' pass, so an id with a dot, a slash or a byte outside
// ASCII is refused.
bool is_well_formed_mask_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kestrova::domain::geometry
