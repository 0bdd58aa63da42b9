#pragma once
// Pixel steps shared by the mask operations and their undo and redo.

#include <string>
#include <vector>

#include "kestrova/editing/operation.hpp"
#include "kestrova/editing/undo_entry.hpp"
#include "kestrova/image_engine/mask.hpp"

namespace kestrova::editing {

// A fresh mask id: a ULID text without prefix.
std::string new_mask_id();

// One disc per point, in order; clears pixels when `erase`.
void stamp_stroke(image_engine::mask::MaskTiles& mask, const std::vector<StrokePoint>& points, double radius,
                  bool erase);
void stamp_stroke(image_engine::mask::MaskTiles& mask, const std::vector<domain::geometry::Point>& points,
                  double radius, bool erase);

// Puts back the tiles a stroke recorded: a saved tile's bytes replace the tile, a tile saved as
// absent leaves the mask. The set-pixel count follows.
void restore_tiles(image_engine::mask::MaskTiles& mask, const UndoEntry::TilesBefore& saved);

}  // namespace kestrova::editing
