/*
 * Keeps a pixel mask as sparse tiles of 64 by 64 bytes, with a running count of set pixels. Ring
 * fills, circle stamps and moves are broken into horizontal spans that all go through fill_span,
 * which clips them to the canvas, splits them at tile borders and keeps the count in step with the
 * bytes. Clearing zeroes bytes but leaves the tile in place, so a tile that exists may be blank.
 * The read side scans tiles directly, and translated depends on clamp_translation, which depends
 * on bounding_box.
 */
#include "kestrova/image_engine/mask.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "bytes.hpp"
#include "numeric.hpp"

namespace kestrova::image_engine::mask {
namespace {

// Written for set pixels; readers test for nonzero instead, because loaded tiles keep whatever
// bytes their file held.
constexpr std::uint8_t kSetByte = 255;

// Row-major index within a tile: x = 70, y = 3 gives (3 << 6) | 6 = 198.
std::size_t tile_offset(std::int64_t x, std::int64_t y) {
  return static_cast<std::size_t>(((y & 63) << 6) | (x & 63));
}

// The shift rounds down, not towards zero: 70 gives tile 1 and -1 gives tile -1.
TileKey tile_key_of(std::int64_t x, std::int64_t y) {
  return {static_cast<std::int32_t>(x >> 6), static_cast<std::int32_t>(y >> 6)};
}

// Pixel coordinate of a tile's first column or row; 64-bit since loaded keys are unbounded.
std::int64_t tile_origin(std::int32_t t) { return static_cast<std::int64_t>(t) * kTileSide; }

}  // namespace

// Saturates at the maximum; the test subtracts first so that it cannot wrap itself.
void MaskTiles::add_count(std::uint64_t n) {
  pixel_count_ = n > std::numeric_limits<std::uint64_t>::max() - pixel_count_
                     ? std::numeric_limits<std::uint64_t>::max()
                     : pixel_count_ + n;
}

void MaskTiles::sub_count(std::uint64_t n) { pixel_count_ = n > pixel_count_ ? 0 : pixel_count_ - n; }

void MaskTiles::set(std::int32_t x, std::int32_t y, MaskValue value) {
  // The sign tests come first, so the casts to unsigned see only values from zero up.
  if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= width_ || static_cast<std::uint32_t>(y) >= height_)
    return;
  const TileKey key = tile_key_of(x, y);
  const std::size_t offset = tile_offset(x, y);
  if (value == MaskValue::Set) {
    Tile& tile = tiles_.find_or_create(key);
    // Counts only a real change, so setting a pixel twice adds one.
    if (tile[offset] == 0) add_count(1);
    tile[offset] = kSetByte;
    return;
  }
  // Clearing looks the tile up without creating it: a missing tile already reads as clear.
  Tile* tile = tiles_.find(key);
  if (tile == nullptr) return;
  if ((*tile)[offset] != 0) sub_count(1);
  (*tile)[offset] = 0;
}

void MaskTiles::fill_row(std::int32_t y, std::int32_t x0, std::int32_t x1, MaskValue value) {
  fill_span(y, x0, x1, value);
}

// Both ends are inclusive. With width 100, a span 60 to 130 is clipped to 99 and written as 60 to
// 63, then 64 to 99.
void MaskTiles::fill_span(std::int64_t y, std::int64_t x0, std::int64_t x1, MaskValue value) {
  if (y < 0 || y >= static_cast<std::int64_t>(height_)) return;
  x0 = std::max<std::int64_t>(x0, 0);
  x1 = std::min<std::int64_t>(x1, static_cast<std::int64_t>(width_) - 1);
  if (x0 > x1) return;
  std::int64_t x = x0;
  while (x <= x1) {
    const std::int64_t piece_end = std::min(x1, x | 63);  // last column of this tile or of the span
    const auto n = static_cast<std::size_t>(piece_end - x + 1);
    const TileKey key = tile_key_of(x, y);
    const std::size_t offset = tile_offset(x, y);
    if (value == MaskValue::Set) {
      std::uint8_t* bytes = tiles_.find_or_create(key).data() + offset;
      // Must run before the memset, which erases the evidence of which pixels were already set.
      add_count(n - detail::count_nonzero(bytes, n));
      std::memset(bytes, kSetByte, n);
    } else if (Tile* tile = tiles_.find(key)) {
      std::uint8_t* bytes = tile->data() + offset;
      sub_count(detail::count_nonzero(bytes, n));
      std::memset(bytes, 0, n);
    }
    x = piece_end + 1;
  }
}

// Even-odd fill over all rings together, sampled at pixel centres: a ring inside another cuts a
// hole.
void MaskTiles::fill_rings(const Rings& rings) {
  struct Edge {
    Point a, b;
    double lo, hi;
  };
  std::vector<Edge> edges;
  double min_y = std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();
  bool any_ring = false;
  for (const Ring& ring : rings) {
    if (ring.size() < 3) continue;
    any_ring = true;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const Point& a = ring[i];
      // The modulo joins the last point to the first, so a ring need not repeat its start.
      const Point& b = ring[(i + 1) % ring.size()];
      min_y = std::fmin(min_y, a.y);
      max_y = std::fmax(max_y, a.y);
      // Only edges with lo <= yc < hi ever cross; horizontal and NaN edges never do.
      const double lo = std::fmin(a.y, b.y), hi = std::fmax(a.y, b.y);
      if (std::isnan(a.y) || std::isnan(b.y) || !(lo < hi)) continue;
      edges.push_back({a, b, lo, hi});
    }
  }
  if (!any_ring) return;

  // If every y is NaN the bounds stay infinite, saturate to opposite ends of the range, and the
  // row test below returns.
  std::int64_t row = detail::floor_i32(min_y);
  // Last row whose centre can lie below max_y: 10.0 gives row 9, centre 9.5.
  std::int64_t last_row = static_cast<std::int64_t>(detail::ceil_i32(max_y)) - 1;
  row = std::max<std::int64_t>(row, 0);
  last_row = std::min<std::int64_t>(last_row, static_cast<std::int64_t>(height_) - 1);
  if (row > last_row) return;

  // Sweep the rows with an active-edge list, entered by their low end.
  std::sort(edges.begin(), edges.end(), [](const Edge& l, const Edge& r) { return l.lo < r.lo; });
  std::size_t next_edge = 0;
  // Points into edges, which must not grow or be reordered from here on.
  std::vector<const Edge*> active;
  std::vector<double> crossings;
  for (; row <= last_row; ++row) {
    const double yc = static_cast<double>(row) + 0.5;
    while (next_edge < edges.size() && edges[next_edge].lo <= yc) active.push_back(&edges[next_edge++]);
    // Also drops edges that ended above the first visible row, which enter and leave in the same
    // step.
    std::erase_if(active, [yc](const Edge* e) { return e->hi <= yc; });
    crossings.clear();
    for (const Edge* e : active) {
      const Point& a = e->a;
      const Point& b = e->b;
      // Half-open, so a vertex exactly on yc is not counted twice: of edges 2 to 4.5 and 4.5 to 8,
      // only the second crosses at 4.5.
      if ((a.y <= yc && yc < b.y) || (b.y <= yc && yc < a.y))
        crossings.push_back(a.x + (b.x - a.x) * ((yc - a.y) / (b.y - a.y)));
    }
    // A total order keeps the sort valid even when a crossing is NaN, which plain < would not.
    std::sort(crossings.begin(), crossings.end(), detail::total_less);
    for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
      // Crossings 2.5 and 6.2 round to 3 and 6, filling columns 3 to 5.
      const std::int64_t ra = detail::round_i32(crossings[i]);
      const std::int64_t rb = detail::round_i32(crossings[i + 1]);
      if (rb <= ra) continue;
      fill_span(row, ra, rb - 1, MaskValue::Set);
    }
  }
}

// Covers pixels whose centre lies within the radius. Radius 0 at (5.5, 5.5) acts as 0.5 and
// touches just pixel (5, 5).
void MaskTiles::stamp_circle(MaskValue value, double cx, double cy, double radius) {
  const double r = std::fmax(radius, 0.5);  // fmax passes over NaN
  const std::int64_t col_lo = std::max<std::int64_t>(detail::floor_i32(cx - r), 0);
  const std::int64_t col_hi = std::min<std::int64_t>(detail::ceil_i32(cx + r), static_cast<std::int64_t>(width_) - 1);
  const std::int64_t row_lo = std::max<std::int64_t>(detail::floor_i32(cy - r), 0);
  const std::int64_t row_hi = std::min<std::int64_t>(detail::ceil_i32(cy + r), static_cast<std::int64_t>(height_) - 1);
  if (col_lo > col_hi || row_lo > row_hi) return;
  const double r2 = r * r;
  for (std::int64_t y = row_lo; y <= row_hi; ++y) {
    const double dy = static_cast<double>(y) + 0.5 - cy;
    const double dy2 = dy * dy;
    // This row's centre line misses the circle, and the root below needs a value of zero or more.
    if (r2 - dy2 < 0) continue;
    const double h = std::sqrt(r2 - dy2);
    auto inside = [&](std::int64_t x) {
      const double dx = static_cast<double>(x) + 0.5 - cx;
      return dx * dx + dy2 <= r2;
    };
    // For centre (10, 10), radius 3 and row 10, h is about 2.96, giving columns 7 to 12.
    std::int64_t start = std::clamp<std::int64_t>(detail::ceil_i32(cx - h - 0.5), col_lo, col_hi);
    std::int64_t end = std::clamp<std::int64_t>(detail::floor_i32(cx + h - 0.5), col_lo, col_hi);
    // The square-root estimate can be off by one at either end: settle it on pixel centres.
    while (start > col_lo && inside(start - 1)) --start;
    while (start <= end && !inside(start)) ++start;
    while (end < col_hi && inside(end + 1)) ++end;
    while (end >= start && !inside(end)) --end;
    // Clamping can leave both ends on an outside column; the trimming loops then cross them and
    // nothing is drawn.
    if (start <= end) fill_span(y, start, end, value);
  }
}

// Half-open box: a single pixel at x = 5 gives x0 = 5, x1 = 6. It can reach outside the canvas,
// since load accepts tiles with any key.
std::optional<PixelBox> MaskTiles::bounding_box() const {
  std::int64_t min_x = std::numeric_limits<std::int64_t>::max(), min_y = min_x;
  std::int64_t max_x = std::numeric_limits<std::int64_t>::min(), max_y = max_x;
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    const TileKey key = tiles_.key(i);
    const Tile& tile = tiles_.tile(i);
    for (int row = 0; row < kTileSide; ++row) {
      const std::uint8_t* bytes = tile.data() + row * kTileSide;
      if (!detail::any_nonzero(bytes, kTileSide)) continue;
      const std::int64_t y = tile_origin(key.ty) + row;
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
      min_x = std::min<std::int64_t>(min_x, tile_origin(key.tx) + static_cast<std::int64_t>(detail::first_nonzero(bytes, kTileSide)));
      max_x = std::max<std::int64_t>(max_x, tile_origin(key.tx) + static_cast<std::int64_t>(detail::last_nonzero(bytes, kTileSide)));
    }
  }
  // The starting extremes are still in place, so no set byte was found.
  if (min_x > max_x) return std::nullopt;
  return PixelBox{detail::clamp_to_i32(min_x), detail::clamp_to_i32(min_y), detail::clamp_to_i32(max_x + 1),
                  detail::clamp_to_i32(max_y + 1)};
}

// Returns rows of x1 - x0 cells, with (x0, y0) first. Cells without a tile stay 0, and the region
// is not clipped to the canvas.
std::vector<std::uint8_t> MaskTiles::dense_region(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                                  std::int32_t y1) const {
  if (x1 <= x0 || y1 <= y0) return {};
  // Widened before subtracting, as the difference of two int32 values may not fit in one.
  const auto w = static_cast<std::size_t>(static_cast<std::int64_t>(x1) - x0);
  const auto h = static_cast<std::size_t>(static_cast<std::int64_t>(y1) - y0);
  std::vector<std::uint8_t> grid(w * h, 0);
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    const TileKey key = tiles_.key(i);
    const std::int64_t tx0 = tile_origin(key.tx), ty0 = tile_origin(key.ty);
    const std::int64_t cx0 = std::max<std::int64_t>(tx0, x0), cx1 = std::min<std::int64_t>(tx0 + kTileSide, x1);
    const std::int64_t cy0 = std::max<std::int64_t>(ty0, y0), cy1 = std::min<std::int64_t>(ty0 + kTileSide, y1);
    if (cx0 >= cx1 || cy0 >= cy1) continue;
    const Tile& tile = tiles_.tile(i);
    for (std::int64_t y = cy0; y < cy1; ++y) {
      const std::uint8_t* src = tile.data() + (y - ty0) * kTileSide;
      std::uint8_t* dst = grid.data() + static_cast<std::size_t>(y - y0) * w;
      // Reduces any nonzero byte to 1; grid_runs searches for exactly 0 and 1.
      for (std::int64_t x = cx0; x < cx1; ++x) dst[x - x0] = src[x - tx0] != 0 ? 1 : 0;
    }
  }
  return grid;
}

// Limits a move so the set pixels stay on the canvas: width 100 with a box from 10 to 30 allows dx
// from -10 to 70. A box starting at -5 is pushed right by at least 5 if it fits, even for dx = 0.
// An empty mask returns the request unchanged.
Translation MaskTiles::clamp_translation(std::int32_t dx, std::int32_t dy) const {
  const std::optional<PixelBox> box = bounding_box();
  if (!box) return {dx, dy};
  // An axis whose range is empty (set pixels wider than the canvas) stays where it is, as
  // a mask exactly as wide as the canvas does.
  auto clamp_axis = [](std::int32_t d, std::int64_t lo, std::int64_t hi) -> std::int32_t {
    if (lo > hi) return 0;
    return detail::clamp_to_i32(std::clamp<std::int64_t>(d, lo, hi));
  };
  return {clamp_axis(dx, -static_cast<std::int64_t>(box->x0), static_cast<std::int64_t>(width_) - box->x1),
          clamp_axis(dy, -static_cast<std::int64_t>(box->y0), static_cast<std::int64_t>(height_) - box->y1)};
}

MaskTiles MaskTiles::translated(std::int32_t dx, std::int32_t dy) const {
  const Translation move = clamp_translation(dx, dy);
  if (move == Translation{}) return *this;
  // Built in a separate mask, so moved pixels never overwrite ones still to be read.
  MaskTiles out(width_, height_);
  // Each run of set bytes of a tile row lands as one span; the result is as if every set
  // pixel were set one at a time at its moved place.
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    const TileKey key = tiles_.key(i);
    const Tile& tile = tiles_.tile(i);
    for (int row = 0; row < kTileSide; ++row) {
      const std::uint8_t* bytes = tile.data() + row * kTileSide;
      const std::int64_t y = tile_origin(key.ty) + row + move.dy;
      int col = 0;
      while (col < kTileSide) {
        if (bytes[col] == 0) {
          ++col;
          continue;
        }
        const int run_start = col;
        while (col < kTileSide && bytes[col] != 0) ++col;
        const std::int64_t x = tile_origin(key.tx) + move.dx;
        // Pixels that land off the canvas are dropped by the clipping, as when the mask is wider
        // than the canvas.
        out.fill_span(y, x + run_start, x + col - 1, MaskValue::Set);
      }
    }
  }
  return out;
}

// Key {3, -1} gives "3_-1" plus the suffix. parse_tile_name reads this form back and write_tiles
// compares against it to find stale files, so the format must change in both places together.
std::string tile_file_name(TileKey key) {
  return fmt::format("{}_{}{}", key.tx, key.ty, kTileFileSuffix);
}

}  // namespace kestrova::image_engine::mask
