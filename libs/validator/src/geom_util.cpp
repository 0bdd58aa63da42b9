/*
 * Turns annotation geometries into shapes and measures how far two shapes overlap. shape_of
 * accepts or rejects a geometry and picks the kind: boxes and single convex rings become Convex,
 * other polygons Rings. iou clips one ring by the other when both are convex, and otherwise counts
 * the cells of a grid laid over the common bounds. Clipping relies on convex rings having positive
 * signed area, so the builders reverse a ring that comes out negative. No state is kept between
 * calls; the reusable buffers belong to the caller.
 */
#include "kestrova/validator/geom_util.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <limits>
#include <numeric>

namespace kestrova::validator::geom_util {
namespace {

constexpr double kSamePoint = 1e-9;
// Compared with a bare cross product, so unlike kOrientation it does not scale with the edge
// lengths.
constexpr double kTurn = 1e-9;
constexpr double kCollinear = 1e-9;
constexpr double kOrientation = 1e-12;
constexpr double kParallel = 1e-300;
constexpr int kGrid = 64;

// Tested per axis. A NaN or infinite difference is never close, so non-finite points survive
// clean_ring and are caught later by polygon_shape.
bool coincide(Point a, Point b) { return std::abs(a.x - b.x) <= kSamePoint && std::abs(a.y - b.y) <= kSamePoint; }

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

double cross(double ux, double uy, double vx, double vy) { return ux * vy - uy * vx; }

// This corner order gives positive signed area when w and h are positive, as Shape::convex
// expects.
Ring box_ring(double x, double y, double w, double h) {
  return Ring{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
}

std::optional<Shape> box_shape(const domain::geometry::Box& b) {
  if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height)) return {};
  if (!(b.width > 0) || !(b.height > 0)) return {};
  return Shape::convex(box_ring(b.x, b.y, b.width, b.height));
}

std::optional<Shape> oriented_box_shape(const domain::geometry::OrientedBox& b) {
  if (!std::isfinite(b.cx) || !std::isfinite(b.cy) || !std::isfinite(b.width) || !std::isfinite(b.height) ||
      !std::isfinite(b.angle_deg))
    return {};
  if (!(b.width > 0) || !(b.height > 0)) return {};
  const double hw = b.width * 0.5;
  const double hh = b.height * 0.5;
  // Degrees to radians. At 90 degrees a 4 by 2 box has its corner (-2, -1) moved to (cx + 1, cy -
  // 2).
  const double a = b.angle_deg * 0.017453292519943295;
  const double s = std::sin(a);
  const double c = std::cos(a);
  auto at = [&](double dx, double dy) { return Point{b.cx + dx * c - dy * s, b.cy + dx * s + dy * c}; };
  Ring ring{at(-hw, -hh), at(hw, -hh), at(hw, hh), at(-hw, hh)};
  // A rotation keeps the winding, so only rounding can make this area negative.
  if (signed_area(ring) < 0) std::reverse(ring.begin(), ring.end());
  return Shape::convex(std::move(ring));
}

// Rings that clean down to fewer than 3 points are dropped before any check, so a bad point in
// them does not reject the polygon. Each remaining ring must be finite and free of
// self-intersection; rings are not tested against one another.
std::optional<Shape> polygon_shape(const domain::geometry::Polygon& polygon) {
  std::vector<Ring> kept;
  for (const Ring& ring : polygon.rings) {
    CleanedRing cleaned = clean_ring(ring);
    if (cleaned.ring.size() >= 3) kept.push_back(std::move(cleaned.ring));
  }
  if (kept.empty()) return {};
  for (const Ring& ring : kept)
    if (!std::all_of(ring.begin(), ring.end(), finite)) return {};
  // The first ring that survived cleaning, which need not be the polygon's first ring.
  if (ring_is_collinear(kept.front())) return {};
  for (const Ring& ring : kept)
    if (cleaned_ring_self_intersects(ring)) return {};
  return validated_polygon_shape(std::move(kept));
}

// The index remembers the edge's place in the ring, which sorting by min_x would otherwise lose
// and which is needed to recognise neighbours.
struct RingEdge {
  Point a;
  Point b;
  std::size_t index;
  double min_x, max_x, min_y, max_y;
};

int orientation(Point from, Point to, Point p) {
  const double ux = to.x - from.x, uy = to.y - from.y;
  const double vx = p.x - from.x, vy = p.y - from.y;
  const double o = cross(ux, uy, vx, vy);
  // Scaling by both lengths makes this a limit on the sine of the angle, independent of the
  // coordinates' size. A zero-length vector also gives 0.
  if (std::abs(o) <= kOrientation * (std::hypot(ux, uy) * std::hypot(vx, vy))) return 0;
  return o > 0 ? 1 : -1;
}

bool in_box(Point p, const RingEdge& e) { return p.x >= e.min_x && p.x <= e.max_x && p.y >= e.min_y && p.y <= e.max_y; }

bool edges_meet(const RingEdge& e, const RingEdge& f) {
  const int o1 = orientation(e.a, e.b, f.a);
  const int o2 = orientation(e.a, e.b, f.b);
  const int o3 = orientation(f.a, f.b, e.a);
  const int o4 = orientation(f.a, f.b, e.b);
  // Each edge's ends fall differently about the other's line, so the edges cross or touch. The
  // tests below settle collinear edges: (0,0)-(4,0) and (2,0)-(6,0) meet because (2,0) is in the
  // first edge's box, while (5,0)-(6,0) does not meet the first.
  if (o1 != o2 && o3 != o4) return true;
  if (o1 == 0 && in_box(f.a, e)) return true;
  if (o2 == 0 && in_box(f.b, e)) return true;
  if (o3 == 0 && in_box(e.a, f)) return true;
  if (o4 == 0 && in_box(e.b, f)) return true;
  return false;
}

// The crossing-number test of a point at height y against every ring of `shape` reduced to
// one number per edge: the point (x, y) toggles a ring's parity exactly when x is below its
// edge's value, so it lies inside the shape when an odd number of the values exceed x. The
// values are computed as the test computes them; a NaN one never toggles and is left out.
void row_crossings(const Shape& shape, double y, std::vector<double>& out) {
  out.clear();
  for (const Ring& ring : shape.ring_list()) {
    const std::size_t n = ring.size();
    if (n == 0) continue;
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
      const Point& pi = ring[i];
      const Point& pj = ring[j];
      // A vertex exactly at y counts as not above, so a ring passing through heights 0, 2, 4
      // crosses y = 2 once, not twice. Level edges are skipped too, which keeps the divisor below
      // from being zero.
      if ((pi.y > y) == (pj.y > y)) continue;
      const double edge_x = (y - pi.y) * (pj.x - pi.x) / (pj.y - pi.y) + pi.x;
      // A NaN would also break the ordering that std::sort requires.
      if (!std::isnan(edge_x)) out.push_back(edge_x);
    }
  }
  std::sort(out.begin(), out.end());
}

// Bit c set where the cell centre xs[c] lies inside the shape whose sorted row crossings are
// given: where an odd number of them exceed it. `rising` tells that the centres never
// decrease along the row, so one walk over the crossings serves them all.
std::uint64_t row_mask(const double* xs, bool rising, const std::vector<double>& crossings) {
  std::uint64_t mask = 0;
  const std::size_t n = crossings.size();
  std::size_t below = 0;  // crossings that do not exceed the centre
  for (int c = 0; c < kGrid; ++c) {
    if (rising)
      while (below < n && !(xs[c] < crossings[below])) ++below;
    else
      below = static_cast<std::size_t>(std::upper_bound(crossings.begin(), crossings.end(), xs[c]) - crossings.begin());
    if ((n - below) % 2 == 1) mask |= std::uint64_t{1} << c;
  }
  return mask;
}

// Area of `subject` clipped by the convex `clip`; two buffers, swapped after each edge.
double clipped_area(const Ring& subject_ring, const Ring& clip, Ring& subject, Ring& out) {
  const std::size_t m = clip.size();
  subject.assign(subject_ring.begin(), subject_ring.end());
  for (std::size_t k = 0; k < m && !subject.empty(); ++k) {
    const Point bk = clip[k];
    const Point next = clip[(k + 1) % m];
    const double dx = next.x - bk.x, dy = next.y - bk.y;
    // Points on the edge's line are kept, so shapes that only touch leave a sliver of no area.
    auto is_inside = [&](Point p) { return cross(dx, dy, p.x - bk.x, p.y - bk.y) >= 0; };
    auto crossing = [&](Point q, Point p) {
      const double den = (p.x - q.x) * dy - (p.y - q.y) * dx;
      // The share of the way from q to p where the line is met: from (0,0) to (0,4) against y = 2
      // it is -8 / -16 = 0.5. A vanishing divisor yields q itself instead of a division by zero.
      const double t = std::abs(den) < kParallel ? 0.0 : ((bk.x - q.x) * dy - (bk.y - q.y) * dx) / den;
      return Point{q.x + t * (p.x - q.x), q.y + t * (p.y - q.y)};
    };
    out.clear();
    for (std::size_t i = 0; i < subject.size(); ++i) {
      const Point p = subject[i];
      const Point q = subject[i == 0 ? subject.size() - 1 : i - 1];
      const bool p_in = is_inside(p), q_in = is_inside(q);
      if (p_in) {
        // On entering, the crossing goes before p so that the output stays in ring order; on
        // leaving, only the crossing is added.
        if (!q_in) out.push_back(crossing(q, p));
        out.push_back(p);
      } else if (q_in) {
        out.push_back(crossing(q, p));
      }
    }
    subject.swap(out);
  }
  return subject.size() < 3 ? 0.0 : std::abs(signed_area(subject));
}

}  // namespace

// Unlike the plain comparison, this also orders NaN, so sorts over unchecked bounds keep a valid
// ordering.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

// For (0,0), (4,0), (4,2) the terms are 0, 8 and 0, giving 4; reversed, the ring gives -4. An
// empty ring gives 0, since the loop with its modulo never runs.
double signed_area(std::span<const Point> ring) {
  const std::size_t n = ring.size();
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Point& p = ring[i];
    const Point& q = ring[(i + 1) % n];
    sum += p.x * q.y - q.x * p.y;
  }
  return 0.5 * sum;
}

// A geometry of another kind has no shape, the same answer as for a degenerate or invalid one.
std::optional<Shape> shape_of(const domain::Geometry& geometry) {
  if (const auto* box = geometry.get_if<domain::geometry::Box>()) return box_shape(*box);
  if (const auto* obb = geometry.get_if<domain::geometry::OrientedBox>()) return oriented_box_shape(*obb);
  if (const auto* polygon = geometry.get_if<domain::geometry::Polygon>()) return polygon_shape(*polygon);
  return {};
}

// Compares with the last point kept, not the last one read, so a run of tiny steps cannot vanish
// entirely. The closing repeat goes too: (0,0), (0,0), (4,0), (4,4), (0,0) keeps 3 points and
// reports 2 removed.
CleanedRing clean_ring(std::span<const Point> points) {
  CleanedRing out;
  out.ring.reserve(points.size());
  for (const Point& p : points)
    if (out.ring.empty() || !coincide(out.ring.back(), p)) out.ring.push_back(p);
  while (out.ring.size() >= 2 && coincide(out.ring.back(), out.ring.front())) out.ring.pop_back();
  out.removed = points.size() - out.ring.size();
  return out;
}

bool ring_is_collinear(std::span<const Point> ring) {
  if (ring.empty()) return true;
  const Point a = ring.front();
  const auto b = std::find_if(ring.begin(), ring.end(), [&](Point p) { return !coincide(a, p); });
  if (b == ring.end()) return true;
  const double dx = b->x - a.x, dy = b->y - a.y;
  // The cross product below is the distance from the line times the base length, so for a base of
  // 1 or more this allows a distance of 1e-9.
  const double tolerance = std::max(std::hypot(dx, dy), 1.0) * kCollinear;
  return std::all_of(ring.begin(), ring.end(),
                     [&](Point p) { return std::abs((p.y - a.y) * dx - (p.x - a.x) * dy) <= tolerance; });
}

// Expects a cleaned ring: a repeated point would make a zero-length edge, whose two neighbours
// touch and would count as an intersection.
bool cleaned_ring_self_intersects(std::span<const Point> ring) {
  const std::size_t n = ring.size();
  // In a triangle all edges are neighbours, so there is no pair to test.
  if (n < 4) return false;
  std::vector<RingEdge> edges;
  edges.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Point a = ring[i];
    const Point b = ring[(i + 1) % n];
    edges.push_back({a, b, i, std::min(a.x, b.x), std::max(a.x, b.x), std::min(a.y, b.y), std::max(a.y, b.y)});
  }
  std::stable_sort(edges.begin(), edges.end(),
                   [](const RingEdge& l, const RingEdge& r) { return total_less(l.min_x, r.min_x); });
  for (std::size_t p = 0; p < n; ++p) {
    const RingEdge& e = edges[p];
    for (std::size_t q = p + 1; q < n; ++q) {
      const RingEdge& f = edges[q];
      // Edges are sorted by min_x, so all later ones start further right as well.
      if (f.min_x > e.max_x) break;
      const std::size_t gap = e.index > f.index ? e.index - f.index : f.index - e.index;
      // Neighbours share a vertex and would always meet; a gap of n - 1 is the last edge against
      // the first. In the bow tie (0,0), (4,4), (4,0), (0,4), edges 0 and 2 remain and meet at
      // (2,2).
      if (gap == 1 || gap == n - 1) continue;
      if (e.min_y > f.max_y || f.min_y > e.max_y) continue;
      if (edges_meet(e, f)) return true;
    }
  }
  return false;
}

// Convex here means one ring whose turns all go the same way. The caller must have ruled out
// self-intersection, because a five-pointed star drawn in one stroke also turns one way only.
Shape validated_polygon_shape(std::vector<Ring> rings) {
  if (rings.size() != 1 || rings.front().size() < 3) return Shape::rings(std::move(rings));
  Ring& ring = rings.front();
  const std::size_t n = ring.size();
  int sign = 0;
  for (std::size_t k = 1; k <= n; ++k) {
    const std::size_t i = k % n;
    const Point& prev = ring[(i + n - 1) % n];
    const Point& cur = ring[i];
    const Point& next = ring[(i + 1) % n];
    const double turn = cross(cur.x - prev.x, cur.y - prev.y, next.x - cur.x, next.y - cur.y);
    const int s = turn > kTurn ? 1 : turn < -kTurn ? -1 : 0;
    // Points along a straight side do not turn and so do not decide the sign.
    if (s == 0) continue;
    if (sign != 0 && s != sign) return Shape::rings(std::move(rings));
    sign = s;
  }
  if (sign == 0) return Shape::rings(std::move(rings));
  if (signed_area(ring) < 0) std::reverse(ring.begin(), ring.end());
  return Shape::convex(std::move(ring));
}

double shape_area(const Shape& shape) {
  const auto rings = shape.ring_list();
  if (shape.is_convex()) {
    if (rings.empty() || rings.front().size() < 3) return 0.0;
    return std::abs(signed_area(rings.front()));
  }
  return domain::geometry::rings_area(rings);
}

Bounds shape_bounds(const Shape& shape) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The inverted start means a shape without points keeps bounds that overlap nothing.
  Bounds b{inf, inf, -inf, -inf};
  for (const Ring& ring : shape.ring_list())
    for (const Point& p : ring) {
      if (p.x < b.min_x) b.min_x = p.x;
      if (p.x > b.max_x) b.max_x = p.x;
      if (p.y < b.min_y) b.min_y = p.y;
      if (p.y > b.max_y) b.max_y = p.y;
    }
  return b;
}

double iou(const Shape& a, const Shape& b) {
  IouScratch scratch;
  // Without a threshold the limit is 0, which no ratio falls below, so sampling runs through every
  // row.
  return iou({&a, shape_area(a), shape_bounds(a)}, {&b, shape_area(b), shape_bounds(b)}, scratch);
}

double iou(const Measured& ma, const Measured& mb, IouScratch& scratch, double at_least) {
  const Shape& a = *ma.shape;
  const Shape& b = *mb.shape;
  const double area_a = ma.area;
  const double area_b = mb.area;
  // Written as a negation so that a NaN area also ends here.
  if (!(area_a > 0) || !(area_b > 0)) return 0.0;
  const Bounds& ba = ma.bounds;
  const Bounds& bb = mb.bounds;
  const double x0 = std::max(ba.min_x, bb.min_x), y0 = std::max(ba.min_y, bb.min_y);
  const double x1 = std::min(ba.max_x, bb.max_x), y1 = std::min(ba.max_y, bb.max_y);
  if (x1 <= x0 || y1 <= y0) return 0.0;
  auto iou_of = [&](double intersection) {
    // Sampling can overshoot the true overlap; capping it at the smaller area keeps the ratio at 1
    // or less. Areas 16 and 16 with overlap 4 give 4 / 28.
    intersection = std::min({intersection, area_a, area_b});
    const double uni = area_a + area_b - intersection;
    if (!(uni > 0)) return 0.0;
    return intersection / uni;
  };
  if (a.is_convex() && b.is_convex())
    return iou_of(clipped_area(a.ring_list().front(), b.ring_list().front(), scratch.subject, scratch.clipped));

  const double w = x1 - x0, h = y1 - y0;
  // Each of the 4096 cells stands for an equal part of the common bounds: 1024 hits over 8 by 4
  // give an area of 8.
  auto sampled = [&](std::uint64_t hits) { return h * (static_cast<double>(hits) * (1.0 / (kGrid * kGrid)) * w); };
  // With finite measures the result only grows with the hits, so once even every cell left
  // counting could not reach `at_least`, neither can the result.
  const bool can_stop = std::isfinite(area_a) && std::isfinite(area_b) && std::isfinite(w) && std::isfinite(h);
  auto out_of_reach = [&](std::uint64_t most) { return can_stop && iou_of(sampled(most)) < at_least; };
  constexpr std::uint64_t kCells = kGrid * kGrid;
  // Even a completely filled overlap box falls short, so no crossing needs computing.
  if (out_of_reach(kCells)) return iou_of(sampled(kCells));
  // Row by row: each row's crossings are found once instead of once per cell.
  double xs[kGrid];
  for (int c = 0; c < kGrid; ++c) xs[c] = x0 + (c + 0.5) / kGrid * w;
  const bool rising = std::is_sorted(xs, xs + kGrid);
  std::vector<double>& row_a = scratch.row_a;
  std::vector<double>& row_b = scratch.row_b;
  std::uint64_t hits = 0;
  for (int r = 0; r < kGrid; ++r) {
    const double y = y0 + (r + 0.5) / kGrid * h;
    row_crossings(a, y, row_a);
    // A row that misses the first shape can have no common cell, so the second is not examined.
    if (!row_a.empty()) {
      row_crossings(b, y, row_b);
      if (!row_b.empty()) hits += std::popcount(row_mask(xs, rising, row_a) & row_mask(xs, rising, row_b));
    }
    // Counts every cell of the rows still to come as a hit: 300 hits after row 15 allow at most
    // 300 + 48 * 64 = 3372.
    const std::uint64_t most = hits + static_cast<std::uint64_t>(kGrid - 1 - r) * kGrid;
    if (out_of_reach(most)) return iou_of(sampled(most));
  }
  return iou_of(sampled(hits));
}

std::vector<std::size_t> sweep_order(std::span<const Bounds> boxes) {
  std::vector<std::size_t> order;
  sweep_order(boxes, order);
  return order;
}

// Whatever `order` held is overwritten. For min x of 5, 2, 5, 1 the result is 3, 1, 0, 2, the
// equal boxes staying in index order.
void sweep_order(std::span<const Bounds> boxes, std::vector<std::size_t>& order) {
  order.resize(boxes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto before = [&](std::size_t l, std::size_t r) { return total_less(boxes[l].min_x, boxes[r].min_x); };
  // A stable order is unique, so a short list is sorted by insertion, which needs no buffer.
  constexpr std::size_t kInsertionSort = 32;
  if (order.size() > kInsertionSort) {
    std::stable_sort(order.begin(), order.end(), before);
    return;
  }
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::size_t moving = order[i];
    std::size_t j = i;
    // Only strictly greater entries shift, which is what keeps ties stable.
    for (; j > 0 && before(moving, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = moving;
  }
}

}  // namespace kestrova::validator::geom_util
