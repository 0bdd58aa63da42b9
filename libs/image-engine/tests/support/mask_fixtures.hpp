#pragma once
// Small helpers for mask tests: pixel sets, and the shared temporary folder.

#include <set>
#include <string>
#include <utility>

#include "kestrova/image_engine/mask.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::image_engine::testing {

using PixelSet = std::set<std::pair<std::int64_t, std::int64_t>>;  // (x, y)

// Every non-zero byte of every tile, wherever it lies.
inline PixelSet set_pixels(const mask::MaskTiles& m) {
  PixelSet out;
  for (std::size_t i = 0; i < m.tiles().size(); ++i) {
    const auto key = m.tiles().key(i);
    const auto& tile = m.tiles().tile(i);
    for (int b = 0; b < static_cast<int>(mask::kTileBytes); ++b)
      if (tile[static_cast<std::size_t>(b)] != 0)
        out.insert({std::int64_t{key.tx} * 64 + (b & 63), std::int64_t{key.ty} * 64 + (b >> 6)});
  }
  return out;
}

// Every pixel of the rectangle [x0, x1] x [y0, y1].
inline PixelSet block(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  PixelSet out;
  for (auto y = y0; y <= y1; ++y)
    for (auto x = x0; x <= x1; ++x) out.insert({x, y});
  return out;
}

inline mask::MaskTiles mask_of(std::uint32_t w, std::uint32_t h, const PixelSet& pixels) {
  mask::MaskTiles m(w, h);
  for (auto [x, y] : pixels) m.set(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), mask::MaskValue::Set);
  return m;
}

using test_support::TempDir;

}  // namespace kestrova::image_engine::testing
