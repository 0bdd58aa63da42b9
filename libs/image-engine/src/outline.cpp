// Components are found on runs of set pixels rather than on a dense grid, so the memory an
// outline takes grows with the painted pixels, never with the canvas or the spread of the
// mask. The components, their order and their rings are those of row-major labelling.

#include "kestrova/image_engine/outline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bytes.hpp"
#include "components.hpp"

namespace kestrova::image_engine::conversions {
namespace {

using mask::kTileSide;

constexpr double kMinRingArea = 1e-9;

// Set pixels x0 .. x1 - 1 of row y.
struct Run {
  std::int64_t y;
  std::int64_t x0;
  std::int64_t x1;
};

// Maximal runs of set pixels inside the canvas, in row-major order.
std::vector<Run> canvas_runs(const mask::MaskTiles& mask) {
  const mask::TileMap& tiles = mask.tiles();
  const auto width = static_cast<std::int64_t>(mask.width());
  const auto height = static_cast<std::int64_t>(mask.height());
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const mask::TileKey key = tiles.key(i);
    if (key.tx < 0 || key.ty < 0) continue;
    if (std::int64_t{key.tx} * kTileSide >= width || std::int64_t{key.ty} * kTileSide >= height) continue;
    order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const mask::TileKey ka = tiles.key(a), kb = tiles.key(b);
    return ka.ty != kb.ty ? ka.ty < kb.ty : ka.tx < kb.tx;
  });

  std::vector<Run> runs;
  for (std::size_t band = 0; band < order.size();) {
    const std::int32_t ty = tiles.key(order[band]).ty;
    std::size_t band_end = band;
    while (band_end < order.size() && tiles.key(order[band_end]).ty == ty) ++band_end;
    const std::int64_t top = std::int64_t{ty} * kTileSide;
    const std::int64_t rows = std::min<std::int64_t>(kTileSide, height - top);
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::int64_t y = top + r;
      for (std::size_t t = band; t < band_end; ++t) {
        const std::uint8_t* bytes = tiles.tile(order[t]).data() + r * kTileSide;
        if (!detail::any_nonzero(bytes, kTileSide)) continue;
        const std::int64_t left = std::int64_t{tiles.key(order[t]).tx} * kTileSide;
        const std::int64_t cols = std::min<std::int64_t>(kTileSide, width - left);
        for (std::int64_t c = 0; c < cols;) {
          if (bytes[c] == 0) {
            ++c;
            continue;
          }
          const std::int64_t start = c;
          while (c < cols && bytes[c] != 0) ++c;
          // A run that crosses into the next tile continues the previous one.
          if (!runs.empty() && runs.back().y == y && runs.back().x1 == left + start)
            runs.back().x1 = left + c;
          else
            runs.push_back({y, left + start, left + c});
        }
      }
    }
    band = band_end;
  }
  return runs;
}

struct Component {
  std::uint64_t pixels = 0;
  std::int64_t x0 = std::numeric_limits<std::int64_t>::max();
  std::int64_t y0 = std::numeric_limits<std::int64_t>::max();
  std::int64_t x1 = std::numeric_limits<std::int64_t>::min();
  std::int64_t y1 = std::numeric_limits<std::int64_t>::min();
  std::vector<Run> runs;  // row-major
};

// Components numbered by their first pixel in row-major order.
std::vector<Component> label_components(const std::vector<Run>& runs) {
  detail::Components sets(runs.size());
  std::size_t prev_begin = 0, prev_end = 0;
  for (std::size_t begin = 0; begin < runs.size();) {
    std::size_t end = begin;
    while (end < runs.size() && runs[end].y == runs[begin].y) ++end;
    if (prev_end > prev_begin && runs[prev_begin].y + 1 == runs[begin].y) {
      // 8-connected: runs of adjacent rows touch when they overlap or meet at a corner.
      std::size_t i = prev_begin, j = begin;
      while (i < prev_end && j < end) {
        const Run& a = runs[i];
        const Run& b = runs[j];
        if (a.x0 <= b.x1 && b.x0 <= a.x1) sets.unite(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
        if (a.x1 < b.x1) ++i;
        else ++j;
      }
    }
    prev_begin = begin;
    prev_end = end;
    begin = end;
  }

  std::vector<std::uint32_t> label(runs.size());
  std::vector<Component> components;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::uint32_t root = sets.find(static_cast<std::uint32_t>(i));
    if (root == i) {
      label[i] = static_cast<std::uint32_t>(components.size());
      components.emplace_back();
    } else {
      label[i] = label[root];
    }
    Component& c = components[label[i]];
    const Run& run = runs[i];
    c.pixels += static_cast<std::uint64_t>(run.x1 - run.x0);
    c.x0 = std::min(c.x0, run.x0);
    c.x1 = std::max(c.x1, run.x1);
    c.y0 = std::min(c.y0, run.y);
    c.y1 = std::max(c.y1, run.y + 1);
    c.runs.push_back(run);
  }
  return components;
}

// Membership in one component, by row.
class ComponentPixels {
 public:
  explicit ComponentPixels(const Component& c) : c_(c), row_start_(static_cast<std::size_t>(c.y1 - c.y0) + 1, 0) {
    for (const Run& run : c.runs) ++row_start_[static_cast<std::size_t>(run.y - c.y0) + 1];
    std::partial_sum(row_start_.begin(), row_start_.end(), row_start_.begin());
  }
  bool contains(std::int64_t x, std::int64_t y) const {
    if (y < c_.y0 || y >= c_.y1 || x < c_.x0 || x >= c_.x1) return false;
    const auto row = static_cast<std::size_t>(y - c_.y0);
    const auto first = c_.runs.begin() + static_cast<std::ptrdiff_t>(row_start_[row]);
    const auto last = c_.runs.begin() + static_cast<std::ptrdiff_t>(row_start_[row + 1]);
    const auto after = std::upper_bound(first, last, x, [](std::int64_t v, const Run& r) { return v < r.x0; });
    return after != first && x < std::prev(after)->x1;
  }

 private:
  const Component& c_;
  std::vector<std::size_t> row_start_;
};

struct Pixel {
  std::int64_t x;
  std::int64_t y;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

// Directions 0..7 from west, turning clockwise on screen.
constexpr int kDx[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
constexpr int kDy[8] = {0, -1, -1, -1, 0, 1, 1, 1};

// Radial sweep from the component's first pixel, stopping when the start is left again the
// same way it was first left.
std::vector<Pixel> trace_boundary(const Component& c, const ComponentPixels& pixels, std::uint64_t max_points) {
  const Pixel start{c.runs.front().x0, c.runs.front().y};
  std::vector<Pixel> trace{start};
  Pixel current = start;
  int back = 0;
  while (true) {
    int found = -1;
    Pixel next{};
    for (int step = 1; step <= 8; ++step) {
      const int d = (back + step) % 8;
      next = {current.x + kDx[d], current.y + kDy[d]};
      if (pixels.contains(next.x, next.y)) {
        found = d;
        break;
      }
    }
    if (found < 0) break;  // a lone pixel
    if (current == start && trace.size() >= 2 && next == trace[1]) {
      trace.pop_back();
      break;
    }
    trace.push_back(next);
    back = (found + 4) % 8;
    current = next;
    if (trace.size() >= max_points) break;
  }
  return trace;
}

Ring fallback_rectangle(const Component& c) {
  const auto x0 = static_cast<double>(c.x0), y0 = static_cast<double>(c.y0);
  const auto x1 = static_cast<double>(c.x1), y1 = static_cast<double>(c.y1);
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

Ring component_ring(const Component& c, std::uint64_t max_points, double tolerance) {
  const ComponentPixels pixels(c);
  const std::vector<Pixel> trace = trace_boundary(c, pixels, max_points);
  if (trace.size() < 3) return fallback_rectangle(c);
  Ring ring;
  ring.reserve(trace.size());
  for (const Pixel& p : trace) ring.push_back({static_cast<double>(p.x) + 0.5, static_cast<double>(p.y) + 0.5});
  if (tolerance > 0) {
    Ring simplified = simplify_segment(ring, 0, ring.size() - 1, tolerance);
    if (simplified.size() > 2) ring = std::move(simplified);
  }
  if (domain::geometry::rings_area(std::span<const Ring>(&ring, 1)) < kMinRingArea) return fallback_rectangle(c);
  return ring;
}

double distance_to_chord(const Point& a, const Point& b, const Point& k) {
  const double fx = b.x - a.x, fy = b.y - a.y;
  const double hx = k.x - a.x, hy = k.y - a.y;
  const double chord = std::sqrt(fx * fx + fy * fy);
  if (chord == 0) return std::sqrt(hx * hx + hy * hy);
  return std::fabs(hx * fy - hy * fx) / chord;
}

}  // namespace

std::vector<Point> simplify_segment(std::span<const Point> points, std::size_t first, std::size_t last,
                                    double tolerance) {
  if (first >= points.size() || last >= points.size()) return {};
  if (last <= first + 1) return {points[first], points[last]};
  // The recursion as a work list: a chain's kept points are its ends and every split point,
  // in index order, so marking them gives the same list without deep call stacks.
  std::vector<bool> keep(last - first + 1, false);
  keep.front() = keep.back() = true;
  std::vector<std::pair<std::size_t, std::size_t>> pending{{first, last}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (b <= a + 1) continue;
    double farthest = -std::numeric_limits<double>::infinity();
    std::size_t split = 0;
    for (std::size_t k = a + 1; k < b; ++k) {
      const double d = distance_to_chord(points[a], points[b], points[k]);
      if (d > farthest) {
        farthest = d;
        split = k;
      }
    }
    if (split == 0 || !(farthest > tolerance)) continue;
    keep[split - first] = true;
    pending.push_back({split, b});
    pending.push_back({a, split});
  }
  std::vector<Point> out;
  for (std::size_t i = first; i <= last; ++i)
    if (keep[i - first]) out.push_back(points[i]);
  return out;
}

namespace {

// Rings of the largest `limit` components, largest first.
std::optional<Rings> outline_rings(const mask::MaskTiles& mask, double tolerance, std::size_t limit) {
  std::vector<Component> components = label_components(canvas_runs(mask));
  if (components.empty()) return std::nullopt;
  // Stable: components of equal size keep the order of their first pixels.
  std::stable_sort(components.begin(), components.end(),
                   [](const Component& a, const Component& b) { return a.pixels > b.pixels; });
  const std::uint64_t max_points = std::uint64_t{mask.width()} * mask.height() + 9;
  Rings rings;
  for (const Component& c : components) {
    if (rings.size() == limit) break;
    rings.push_back(component_ring(c, max_points, tolerance));
  }
  return rings;
}

}  // namespace

std::optional<Rings> mask_to_polygons(const mask::MaskTiles& mask, double tolerance) {
  return outline_rings(mask, tolerance, std::numeric_limits<std::size_t>::max());
}

std::optional<Ring> mask_to_polygon(const mask::MaskTiles& mask, double tolerance) {
  std::optional<Rings> rings = outline_rings(mask, tolerance, 1);
  if (!rings) return std::nullopt;
  return std::move(rings->front());
}

}  // namespace kestrova::image_engine::conversions
