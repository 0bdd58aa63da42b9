/*
 * Resizes in two separable passes driven by weight tables that the constructor computes once. Both
 * axes start as a list of source indexes per output; the vertical list is then turned round to be
 * looked up by source row, so a row can be spent on arrival and forgotten. Adding a row resizes it
 * horizontally into a scratch row, then adds that, weighted, to the float sums of the output rows
 * it touches. The sums are complete only after every source row has been added once, and are
 * rounded to bytes at the end.
 */
#include "area_resize.hpp"

#include <algorithm>
#include <cmath>

namespace kestrova::image_engine::detail {

AreaResizer::Taps AreaResizer::output_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  t.starts.reserve(dst + 1);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    t.starts.push_back(static_cast<std::uint32_t>(t.taps.size()));
    if (scale >= 1.0) {
      // The cell [i·scale, (i+1)·scale) in source pixels, each source pixel weighted by its overlap.
      const double begin = i * scale, end = std::min<double>((i + 1) * scale, src);
      for (auto s = static_cast<std::uint32_t>(begin); s < src && s < end; ++s) {
        const double overlap = std::min<double>(s + 1, end) - std::max<double>(s, begin);
        // Drops slivers that exist only because i * scale was rounded.
        if (overlap > 1e-9) t.taps.push_back({s, static_cast<float>(overlap / scale)});
      }
    } else {
      // Enlarging: the cell centre between its two nearest source pixel centres.
      const double x = (i + 0.5) * scale - 0.5;
      const double floor_x = std::floor(x);
      const double f = x - floor_x;
      const auto last = static_cast<std::int64_t>(src) - 1;
      // At a border both neighbours clamp to the same pixel, so no weight is lost. Enlarging 2 to
      // 4, output 0 has x = -0.25 and takes pixel 0 twice, at 0.25 and 0.75.
      const auto a = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(floor_x), 0, last));
      const auto b = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(floor_x) + 1, 0, last));
      t.taps.push_back({a, static_cast<float>(1.0 - f)});
      if (f > 0.0) t.taps.push_back({b, static_cast<float>(f)});
    }
  }
  t.starts.push_back(static_cast<std::uint32_t>(t.taps.size()));
  return t;
}

// A counting sort: tap counts per source become offsets, then a cursor per source places each tap.
// In the 5 to 2 case source row 2 lists outputs 0 and 1, at 0.2 each.
AreaResizer::Taps AreaResizer::by_source(const Taps& out_taps, std::uint32_t src) {
  std::vector<std::uint32_t> counts(src + 1, 0);
  for (const Tap& tap : out_taps.taps) ++counts[tap.index + 1];
  Taps t;
  t.starts.resize(src + 1, 0);
  for (std::uint32_t s = 0; s < src; ++s) t.starts[s + 1] = t.starts[s] + counts[s + 1];
  t.taps.resize(out_taps.taps.size());
  std::vector<std::uint32_t> fill(t.starts.begin(), t.starts.end() - 1);
  const auto outputs = static_cast<std::uint32_t>(out_taps.starts.size() - 1);
  for (std::uint32_t o = 0; o < outputs; ++o)
    for (std::uint32_t k = out_taps.starts[o]; k < out_taps.starts[o + 1]; ++k) {
      const Tap& tap = out_taps.taps[k];
      t.taps[fill[tap.index]++] = {o, tap.weight};
    }
  return t;
}

AreaResizer::AreaResizer(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                         std::uint32_t dst_height, int channels)
    : dst_width_(dst_width),
      dst_height_(dst_height),
      channels_(channels),
      horizontal_(output_taps(src_width, dst_width)),
      vertical_(by_source(output_taps(src_height, dst_height), src_height)),
      row_(static_cast<std::size_t>(dst_width) * channels),
      sums_(static_cast<std::size_t>(dst_width) * dst_height * channels, 0.0F) {}

void AreaResizer::add_row(std::uint32_t y, const std::uint8_t* row) {
  const std::uint32_t first = vertical_.starts[y], end = vertical_.starts[y + 1];
  if (first == end) return;
  const int ch = channels_;
  for (std::uint32_t x = 0; x < dst_width_; ++x) {
    // Four slots, so the channel count must not exceed 4.
    float acc[4] = {0, 0, 0, 0};
    for (std::uint32_t k = horizontal_.starts[x]; k < horizontal_.starts[x + 1]; ++k) {
      const Tap& tap = horizontal_.taps[k];
      const std::uint8_t* px = row + static_cast<std::size_t>(tap.index) * ch;
      for (int c = 0; c < ch; ++c) acc[c] += px[c] * tap.weight;
    }
    for (int c = 0; c < ch; ++c) row_[static_cast<std::size_t>(x) * ch + c] = acc[c];
  }
  const std::size_t stride = static_cast<std::size_t>(dst_width_) * ch;
  for (std::uint32_t k = first; k < end; ++k) {
    const Tap& tap = vertical_.taps[k];
    float* out = sums_.data() + tap.index * stride;
    for (std::size_t i = 0; i < stride; ++i) out[i] += row_[i] * tap.weight;
  }
}

std::vector<std::uint8_t> AreaResizer::finish() const {
  std::vector<std::uint8_t> out(sums_.size());
  for (std::size_t i = 0; i < sums_.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sums_[i]), 0L, 255L));
  return out;
}

}  // namespace kestrova::image_engine::detail
