#pragma once
// The numeric core shared by the geometry, quality and suspicion rules: polygonal shapes of
// boxes, rotated boxes and polygons, ring cleaning, self-intersection, area, bounds, the
// bounding-box sweep for overlapping pairs, and intersection over union.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrova/domain/geometry.hpp"

namespace kestrova::validator::geom_util {

using domain::geometry::Point;
using Ring = std::vector<Point>;

using Bounds = domain::geometry::BoundingBox;

class Shape {
 public:
  enum class Kind : std::uint8_t {
    Convex,  // one convex ring, positive signed area
    Rings,   // cleaned rings of at least 3 points; inside by parity
  };

  static Shape convex(Ring ring) { return Shape(Kind::Convex, {std::move(ring)}); }
  static Shape rings(std::vector<Ring> rings) { return Shape(Kind::Rings, std::move(rings)); }

  Kind kind() const noexcept { return kind_; }
  bool is_convex() const noexcept { return kind_ == Kind::Convex; }
  std::span<const Ring> ring_list() const noexcept { return rings_; }

  friend bool operator==(const Shape&, const Shape&) = default;

 private:
  Shape(Kind kind, std::vector<Ring> rings) : kind_(kind), rings_(std::move(rings)) {}
  Kind kind_;
  std::vector<Ring> rings_;
};

struct CleanedRing {
  Ring ring;
  std::uint64_t removed = 0;
};

// Shoelace signed area, closing edge included; positive counter-clockwise in a y-up frame.
double signed_area(std::span<const Point> ring);

std::optional<Shape> shape_of(const domain::Geometry& geometry);
CleanedRing clean_ring(std::span<const Point> points);
// True when every point of `ring` lies on the line through its first two distinct points, or
// it has no two distinct points.
bool ring_is_collinear(std::span<const Point> ring);
bool cleaned_ring_self_intersects(std::span<const Point> ring);
Shape validated_polygon_shape(std::vector<Ring> rings);

double shape_area(const Shape& shape);
Bounds shape_bounds(const Shape& shape);
double iou(const Shape& a, const Shape& b);

// A shape with its shape_area and shape_bounds, measured once for many IoUs.
struct Measured {
  const Shape* shape;
  double area;
  Bounds bounds;
};

// Buffers iou reuses from call to call.
struct IouScratch {
  Ring subject, clipped;
  std::vector<double> row_a, row_b;
};

// iou(*a.shape, *b.shape) whenever that is at least `at_least`; otherwise some value below
// `at_least` (the sampling stops once the threshold is out of reach). Allocates nothing once the
// scratch buffers have grown.
double iou(const Measured& a, const Measured& b, IouScratch& scratch, double at_least = 0);

// Pairs (i, j) of boxes overlapping on both axes (touching counts), in sweep order: boxes by
// min x (IEEE total order, ties by index), each with the later boxes that start before it ends.
template <class Visit>
void overlapping_box_pairs(std::span<const Bounds> boxes, Visit&& visit);

// IEEE total order of doubles (-0 before +0, NaNs at the ends by sign).
bool total_less(double a, double b);

// Indices of `boxes` sorted stably by min x in IEEE total order.
std::vector<std::size_t> sweep_order(std::span<const Bounds> boxes);
// The same into `order`, which keeps its storage from call to call.
void sweep_order(std::span<const Bounds> boxes, std::vector<std::size_t>& order);

// overlapping_box_pairs with the sweep order kept in `order`. `stop` is asked before each pair
// the sweep looks at (overlapping or not: boxes that all overlap in x make it quadratic); true
// ends the sweep, and false is returned.
template <class Visit, class Stop>
bool overlapping_box_pairs(std::span<const Bounds> boxes, std::vector<std::size_t>& order, Visit&& visit,
                           Stop&& stop) {
  sweep_order(boxes, order);
  for (std::size_t p = 0; p < order.size(); ++p) {
    const Bounds& a = boxes[order[p]];
    for (std::size_t q = p + 1; q < order.size(); ++q) {
      if (stop()) return false;
      const Bounds& b = boxes[order[q]];
      if (b.min_x > a.max_x) break;
      if (a.min_y > b.max_y || b.min_y > a.max_y) continue;
      visit(order[p], order[q]);
    }
  }
  return true;
}

template <class Visit>
void overlapping_box_pairs(std::span<const Bounds> boxes, std::vector<std::size_t>& order, Visit&& visit) {
  overlapping_box_pairs(boxes, order, std::forward<Visit>(visit), [] { return false; });
}

template <class Visit>
void overlapping_box_pairs(std::span<const Bounds> boxes, Visit&& visit) {
  std::vector<std::size_t> order;
  overlapping_box_pairs(boxes, order, std::forward<Visit>(visit));
}

}  // namespace kestrova::validator::geom_util
