#include "kestrova/segmenter/postprocess.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrova::segmenter::postprocess {
namespace {

struct Sample {
  std::uint32_t i0 = 0;
  std::uint32_t i1 = 0;
  float f = 0.0f;
};

// Where raster index r falls in the plane: (r + 0.5) ÷ scale at 64 bits, narrowed, then the
// image-to-plane mapping in 32-bit float.
Sample sample(std::uint32_t r, double scale, float scaled, std::uint32_t image, std::uint32_t plane,
              std::uint32_t side) {
  const auto t = static_cast<float>((static_cast<double>(r) + 0.5) / scale);
  float s = t * scaled / static_cast<float>(image) * (static_cast<float>(plane) / static_cast<float>(side)) - 0.5f;
  // Geometry read back from a damaged file can make this NaN: it reads the first cell, as any
  // value below 0 does, and never indexes outside the plane.
  if (!(s >= 0.0f)) s = 0.0f;
  s = std::clamp(s, 0.0f, static_cast<float>(plane - 1));
  Sample out;
  out.i0 = static_cast<std::uint32_t>(std::floor(s));
  out.i1 = std::min(out.i0 + 1, plane - 1);
  out.f = s - static_cast<float>(out.i0);
  return out;
}

// Indices first to last inclusive; empty when first > last.
struct Range {
  std::int64_t first = 0;
  std::int64_t last = -1;
  bool empty() const { return first > last; }
};

Range cover(Range a, Range b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.first, b.first), std::max(a.last, b.last)};
}

}  // namespace

image_engine::mask::MaskTiles logits_to_mask(const MaskLogits& mask, const engine::Embeddings& g, double scale,
                                             std::uint32_t raster_width, std::uint32_t raster_height) {
  using image_engine::mask::MaskValue;
  image_engine::mask::MaskTiles out(raster_width, raster_height);
  const std::uint32_t lw = mask.width, lh = mask.height;
  if (lw == 0 || lh == 0 || mask.logits.size() < std::size_t{lw} * lh || g.image_width == 0 || g.image_height == 0 ||
      g.input_side == 0)
    return out;
  std::vector<Sample> xs(raster_width);
  for (std::uint32_t x = 0; x < raster_width; ++x)
    xs[x] = sample(x, scale, g.scaled_width, g.image_width, lw, g.input_side);
  const float* L = mask.logits.data();
  // A blend of values none of which is above 0 is not above 0 either, also in float arithmetic
  // (each step moves between its two ends): only raster columns that read a logit above 0 are
  // computed. The columns of a plane row that hold one:
  std::vector<Range> positive(lh);
  for (std::uint32_t j = 0; j < lh; ++j) {
    const float* r = L + std::size_t{j} * lw;
    for (std::uint32_t c = 0; c < lw; ++c)
      if (r[c] > 0.0f) {
        if (positive[j].empty()) positive[j].first = c;
        positive[j].last = c;
      }
  }
  // The raster columns that read plane columns c0 to c1. The samples move forward with x except
  // for geometry no encoder writes; then every column is taken.
  bool forward = true;
  for (std::uint32_t x = 1; x < raster_width; ++x)
    forward = forward && xs[x].i0 >= xs[x - 1].i0 && xs[x].i1 >= xs[x - 1].i1;
  std::vector<std::int64_t> first_reading(lw, raster_width), last_reading(lw, -1);
  for (std::uint32_t x = raster_width; x-- > 0;) first_reading[xs[x].i1] = x;
  for (std::uint32_t x = 0; x < raster_width; ++x) last_reading[xs[x].i0] = x;
  for (std::uint32_t c = lw - 1; c-- > 0;) first_reading[c] = std::min(first_reading[c], first_reading[c + 1]);
  for (std::uint32_t c = 1; c < lw; ++c) last_reading[c] = std::max(last_reading[c], last_reading[c - 1]);
  auto raster_columns = [&](std::int64_t row_lo, std::int64_t row_hi) {
    Range plane;
    for (std::int64_t j = std::max<std::int64_t>(row_lo, 0); j <= std::min<std::int64_t>(row_hi, lh - 1); ++j)
      plane = cover(plane, positive[static_cast<std::size_t>(j)]);
    if (plane.empty()) return Range{};
    if (!forward) return Range{0, static_cast<std::int64_t>(raster_width) - 1};
    return Range{first_reading[static_cast<std::size_t>(plane.first)], last_reading[static_cast<std::size_t>(plane.last)]};
  };
  // The horizontal blend of a plane row depends on that row alone, and consecutive raster rows
  // read the same plane rows: each is blended once into one of two slots, never into the slot
  // of the other row of the pair being read, over the columns that it or a neighbouring row
  // makes needed.
  struct Blended {
    std::int64_t row = -1;
    std::vector<float> values;
  };
  Blended slots[2];
  for (Blended& slot : slots) slot.values.resize(raster_width);
  auto blend = [&](std::uint32_t row, std::uint32_t other) -> const float* {
    for (Blended& slot : slots)
      if (slot.row == row) return slot.values.data();
    Blended& slot = slots[slots[0].row == other ? 1 : 0];
    const float* r = L + std::size_t{row} * lw;
    const Range columns = raster_columns(std::int64_t{row} - 1, std::int64_t{row} + 1);
    for (std::int64_t x = columns.first; x <= columns.last; ++x) {
      const Sample& sx = xs[static_cast<std::size_t>(x)];
      slot.values[static_cast<std::size_t>(x)] = r[sx.i0] + sx.f * (r[sx.i1] - r[sx.i0]);
    }
    slot.row = row;
    return slot.values.data();
  };
  for (std::uint32_t y = 0; y < raster_height; ++y) {
    const Sample sy = sample(y, scale, g.scaled_height, g.image_height, lh, g.input_side);
    const Range columns = raster_columns(std::min(sy.i0, sy.i1), std::max(sy.i0, sy.i1));
    if (columns.empty()) continue;
    const float* top = blend(sy.i0, sy.i1);
    const float* bottom = blend(sy.i1, sy.i0);
    const float fy = sy.f;
    std::int64_t run = -1;
    for (std::int64_t x = columns.first; x <= columns.last + 1; ++x) {
      const bool set = x <= columns.last && top[x] + fy * (bottom[x] - top[x]) > 0.0f;
      if (set && run < 0) run = x;
      if (!set && run >= 0) {
        out.fill_row(static_cast<std::int32_t>(y), static_cast<std::int32_t>(run), static_cast<std::int32_t>(x) - 1,
                     MaskValue::Set);
        run = -1;
      }
    }
  }
  return out;
}

}  // namespace kestrova::segmenter::postprocess
