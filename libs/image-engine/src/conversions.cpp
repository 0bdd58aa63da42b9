/*
 * Turns boxes, polygon rings and four-cornered shapes into pixel masks, and masks or loose points
 * back into upright or rotated boxes. Pixel (x, y) counts as the unit square from (x, y) to (x +
 * 1, y + 1), so sizes are differences of edges. Shapes are filled into a new mask of the image's
 * size. Both routes to a rotated box go through convex_hull and then min_area_rect, and give
 * nullopt when the hull has fewer than three points. No state is kept between calls.
 */
#include "kestrova/image_engine/conversions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bytes.hpp"
#include "numeric.hpp"

namespace kestrova::image_engine::conversions {
namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kDegreesPerRadian = 57.29577951308232;

// (a - o) x (q - o)
double cross(const Point& o, const Point& a, const Point& q) {
  // Positive when o, a, q turn from +x towards +y, zero when they lie on one line.
  return (a.x - o.x) * (q.y - o.y) - (a.y - o.y) * (q.x - o.x);
}

}  // namespace

mask::MaskTiles box_to_mask(std::uint32_t image_width, std::uint32_t image_height, const Box& box) {
  mask::MaskTiles out(image_width, image_height);
  // A box without positive area covers no pixel, even when its edge falls inside one.
  if (!(box.width > 0) || !(box.height > 0)) return out;
  // Every column the box touches counts, even in part: x = 1.5 with width 2 ends at 3.5, so
  // columns 1 to 3 are set, while x = 1 with width 2 sets only 1 and 2. The 64-bit type keeps the
  // - 1 from overflowing at the lowest 32-bit value.
  const std::int64_t col0 = detail::floor_i32(box.x);
  const std::int64_t col1 = static_cast<std::int64_t>(detail::ceil_i32(box.x + box.width)) - 1;
  if (col1 < col0) return out;
  const std::int64_t row0 = std::max<std::int64_t>(detail::floor_i32(box.y), 0);
  // Clamping the rows bounds the loop by the image, however tall the box is. An image height of 0
  // gives row1 = -1, so nothing is filled.
  const std::int64_t row1 = std::min<std::int64_t>(static_cast<std::int64_t>(detail::ceil_i32(box.y + box.height)) - 1,
                                                   static_cast<std::int64_t>(image_height) - 1);
  for (std::int64_t y = row0; y <= row1; ++y)
    out.fill_row(static_cast<std::int32_t>(y), static_cast<std::int32_t>(col0), static_cast<std::int32_t>(col1),
                 mask::MaskValue::Set);
  return out;
}

mask::MaskTiles rings_to_mask(const Rings& rings, std::uint32_t image_width, std::uint32_t image_height) {
  mask::MaskTiles out(image_width, image_height);
  out.fill_rings(rings);
  return out;
}

mask::MaskTiles polygon_to_mask(const std::array<Point, 4>& corners, std::uint32_t image_width,
                                std::uint32_t image_height) {
  mask::MaskTiles out(image_width, image_height);
  out.fill_rings(Rings{Ring(corners.begin(), corners.end())});
  return out;
}

// The corners run round the box in order, so they can serve directly as the ring polygon_to_mask
// fills. A positive angle turns +x towards +y: at 90 degrees, a 4 by 2 box centred on the origin
// has its first corner (-2, -1) moved to (1, -2).
std::array<Point, 4> obb_corners(const OrientedBox& box) {
  const double t = box.angle_deg * kRadiansPerDegree;
  const double c = std::cos(t), s = std::sin(t);
  const double hw = box.width / 2, hh = box.height / 2;
  const std::array<Point, 4> offsets = {Point{-hw, -hh}, Point{hw, -hh}, Point{hw, hh}, Point{-hw, hh}};
  std::array<Point, 4> corners;
  for (std::size_t i = 0; i < 4; ++i) {
    const double dx = offsets[i].x, dy = offsets[i].y;
    corners[i] = {box.cx + dx * c - dy * s, box.cy + dx * s + dy * c};
  }
  return corners;
}

std::optional<Box> mask_to_box(const mask::MaskTiles& mask) {
  const auto b = mask.bounding_box();
  if (!b) return std::nullopt;
  // x1 and y1 are taken as exclusive edges, hence no + 1: x0 = 3 and x1 = 7 give width 4.
  return Box{static_cast<double>(b->x0), static_cast<double>(b->y0),
             static_cast<double>(static_cast<std::int64_t>(b->x1) - b->x0),
             static_cast<double>(static_cast<std::int64_t>(b->y1) - b->y0)};
}

std::optional<OrientedBox> mask_to_obb(const mask::MaskTiles& mask) {
  if (mask.pixel_count() == 0) return std::nullopt;
  // The two ends of every tile row are all the hull can use; each gives its square's corners.
  std::vector<Point> corners;
  const mask::TileMap& tiles = mask.tiles();
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const mask::TileKey key = tiles.key(i);
    const mask::Tile& tile = tiles.tile(i);
    for (int row = 0; row < mask::kTileSide; ++row) {
      const std::uint8_t* bytes = tile.data() + row * mask::kTileSide;
      const std::size_t first = detail::first_nonzero(bytes, mask::kTileSide);
      if (first == static_cast<std::size_t>(mask::kTileSide)) continue;
      const std::size_t last = detail::last_nonzero(bytes, mask::kTileSide);
      const auto y = static_cast<double>(static_cast<std::int64_t>(key.ty) * mask::kTileSide + row);
      // A row with a single set pixel has first equal to last; the break then avoids adding the
      // same four corners twice.
      for (std::size_t col : {first, last}) {
        const auto x = static_cast<double>(static_cast<std::int64_t>(key.tx) * mask::kTileSide +
                                           static_cast<std::int64_t>(col));
        corners.insert(corners.end(), {Point{x, y}, Point{x + 1, y}, Point{x, y + 1}, Point{x + 1, y + 1}});
        if (first == last) break;
      }
    }
  }
  const std::vector<Point> hull = convex_hull(corners);
  if (hull.size() < 3) return std::nullopt;
  return min_area_rect(hull);
}

std::optional<OrientedBox> points_to_obb(std::span<const Point> points) {
  if (points.size() <= 2) return std::nullopt;
  const std::vector<Point> hull = convex_hull(points);
  // Points on one line, or repeats of two positions, collapse to at most two hull points and
  // enclose no area.
  if (hull.size() <= 2) return std::nullopt;
  return min_area_rect(hull);
}

std::vector<Point> convex_hull(std::span<const Point> points) {
  if (points.size() <= 1) return {points.begin(), points.end()};
  std::vector<Point> sorted(points.begin(), points.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Point& a, const Point& b) {
    const auto ax = detail::total_order_key(a.x), bx = detail::total_order_key(b.x);
    if (ax != bx) return ax < bx;
    return detail::total_order_key(a.y) < detail::total_order_key(b.y);
  });
  // unique drops only neighbouring repeats, so it has to follow the sort.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted.size() <= 2) return sorted;

  // Builds one side of the hull, popping the last point while it fails to make a strictly positive
  // turn. Points along a straight edge go too: with (0,0), (1,0), (2,0) the cross product is 0 and
  // (1,0) is removed.
  auto chain = [](auto begin, auto end) {
    std::vector<Point> out;
    for (auto it = begin; it != end; ++it) {
      while (out.size() >= 2 && cross(out[out.size() - 2], out.back(), *it) <= 0) out.pop_back();
      out.push_back(*it);
    }
    out.pop_back();  // it begins the other chain
    return out;
  };
  std::vector<Point> hull = chain(sorted.begin(), sorted.end());
  // Walking backwards gives the opposite side with the same turning direction, so appending it
  // closes the ring without repeated ends. The unit square yields (0,0), (1,0) and then (1,1),
  // (0,1).
  const std::vector<Point> upper = chain(sorted.rbegin(), sorted.rend());
  hull.insert(hull.end(), upper.begin(), upper.end());
  return hull;
}

// Tries each hull edge as a side, since a smallest enclosing rectangle has one side along a hull
// edge. Width is measured along that edge and height across it.
OrientedBox min_area_rect(std::span<const Point> hull) {
  if (hull.empty()) return OrientedBox{0, 0, 1, 1, 0};
  const std::size_t n = hull.size();
  OrientedBox best{};
  for (std::size_t i = 0; i < n; ++i) {
    const Point& a = hull[i];
    const Point& b = hull[(i + 1) % n];
    const double theta = std::atan2(b.y - a.y, b.x - a.x);
    const double c = std::cos(theta), s = std::sin(theta);
    double min_u = std::numeric_limits<double>::infinity(), max_u = -min_u;
    double min_v = min_u, max_v = max_u;
    for (const Point& p : hull) {
      const double u = p.x * c + p.y * s;
      const double v = -p.x * s + p.y * c;
      // fmin / fmax pass over NaN.
      min_u = std::fmin(min_u, u);
      max_u = std::fmax(max_u, u);
      min_v = std::fmin(min_v, v);
      max_v = std::fmax(max_v, v);
    }
    const double extent_u = max_u - min_u, extent_v = max_v - min_v;
    // Against the stored (clamped) size of the best so far; equal areas keep the earlier edge.
    if (i > 0 && !(best.width * best.height > extent_u * extent_v)) continue;
    // The middle is found in the edge's rotated axes and turned back. For an edge along +y (c = 0,
    // s = 1), u from 0 to 4 and v from -2 to 0 give hu = 2, hv = -1 and centre (1, 2).
    const double hu = (max_u + min_u) / 2, hv = (max_v + min_v) / 2;
    best = OrientedBox{hu * c - hv * s, hu * s + hv * c, std::fmax(extent_u, 1.0), std::fmax(extent_v, 1.0),
                       theta * kDegreesPerRadian};
  }
  return best;
}

}  // namespace kestrova::image_engine::conversions
