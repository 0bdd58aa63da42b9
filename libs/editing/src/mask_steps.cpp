/*
 * Stamps strokes onto a mask and puts back the tiles a stroke changed. Restoring takes one of two
 * paths: if no tile has to disappear, only the differing pixels are set or cleared in place;
 * otherwise a new mask is built from untouched and saved tiles and replaces the old one. Both
 * paths write through the mask's own pixel calls.
 */
#include "mask_steps.hpp"

namespace kestrova::editing {
namespace {

using image_engine::mask::kTileSide;
using image_engine::mask::MaskTiles;
using image_engine::mask::MaskValue;
using image_engine::mask::Tile;
using image_engine::mask::TileKey;

// Sets the non-zero bytes of `tile` at `key` in `mask`, a row run at a time.
void fill_from(MaskTiles& mask, TileKey key, const Tile& tile) {
  // Widened to 64 bits before multiplying, since a 32-bit tile index times the side can overflow.
  // A tile outside the range of 32-bit pixel positions is skipped.
  const std::int64_t x0 = static_cast<std::int64_t>(key.tx) * kTileSide;
  const std::int64_t y0 = static_cast<std::int64_t>(key.ty) * kTileSide;
  if (x0 < 0 || y0 < 0 || x0 > INT32_MAX - kTileSide || y0 > INT32_MAX - kTileSide) return;
  for (int row = 0; row < kTileSide; ++row) {
    const std::uint8_t* bytes = tile.data() + row * kTileSide;
    for (int col = 0; col < kTileSide;) {
      if (bytes[col] == 0) {
        ++col;
        continue;
      }
      // The end passed on is inclusive: with bytes 3 to 7 set, `col` stops at 8 and the run is x0
      // + 3 to x0 + 7.
      const int start = col;
      while (col < kTileSide && bytes[col] != 0) ++col;
      mask.fill_row(static_cast<std::int32_t>(y0 + row), static_cast<std::int32_t>(x0 + start),
                    static_cast<std::int32_t>(x0 + col - 1), MaskValue::Set);
    }
  }
}

}  // namespace

void stamp_stroke(MaskTiles& mask, const std::vector<StrokePoint>& points, double radius, bool erase) {
  const MaskValue value = erase ? MaskValue::Clear : MaskValue::Set;
  // Discs are not joined up, so points spaced wider than the radius reaches leave gaps.
  for (const auto& [x, y] : points) mask.stamp_circle(value, x, y, radius);
}

void stamp_stroke(MaskTiles& mask, const std::vector<domain::geometry::Point>& points, double radius, bool erase) {
  const MaskValue value = erase ? MaskValue::Clear : MaskValue::Set;
  for (const auto& p : points) mask.stamp_circle(value, p.x, p.y, radius);
}

void restore_tiles(MaskTiles& mask, const UndoEntry::TilesBefore& saved) {
  // True when a tile was saved as absent but exists now. One absent both then and now needs no
  // work.
  bool drops_a_tile = false;
  for (const auto& [key, before] : saved)
    if (!before && mask.tiles().find(TileKey{key.first, key.second}) != nullptr) drops_a_tile = true;

  if (!drops_a_tile) {
    // Every recorded tile existed: put its bytes back pixel by pixel.
    for (const auto& [key, before] : saved) {
      if (!before) continue;
      const TileKey k{key.first, key.second};
      const Tile* now = mask.tiles().find(k);
      for (int i = 0; i < static_cast<int>(image_engine::mask::kTileBytes); ++i) {
        const std::uint8_t current = now ? (*now)[i] : 0;
        // Compares set with unset, not byte values, so only pixels that really flip are written.
        if (((*before)[i] != 0) == (current != 0)) continue;
        const std::int64_t x = static_cast<std::int64_t>(k.tx) * kTileSide + (i % kTileSide);
        const std::int64_t y = static_cast<std::int64_t>(k.ty) * kTileSide + (i / kTileSide);
        mask.set(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                 (*before)[i] != 0 ? MaskValue::Set : MaskValue::Clear);
        // Looked up again because setting a pixel may create the tile, leaving the earlier pointer
        // out of date.
        now = mask.tiles().find(k);
      }
    }
    return;
  }
  // A tile the stroke started has to leave the mask, which tiles never do in place: rebuild it
  // from the tiles it keeps and the saved ones.
  MaskTiles rebuilt(mask.width(), mask.height());
  const auto& tiles = mask.tiles();
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const TileKey key = tiles.key(i);
    // Saved tiles are left out here, as their present pixels include the stroke; their earlier
    // bytes follow in the next loop.
    if (saved.contains({key.tx, key.ty})) continue;
    fill_from(rebuilt, key, tiles.tile(i));
  }
  for (const auto& [key, before] : saved)
    if (before) fill_from(rebuilt, TileKey{key.first, key.second}, *before);
  // Comes last because `tiles` refers into the old mask.
  mask = std::move(rebuilt);
}

}  // namespace kestrova::editing
