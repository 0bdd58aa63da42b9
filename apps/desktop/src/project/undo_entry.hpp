#pragma once
// One step of the open project's undo and redo history. Every annotation an entry carries
// belongs to one image; `byte_size` is the step's cost in the history's byte budget.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/geometry.hpp"
#include "kestrova/image_engine/tile_map.hpp"

namespace kestrova::desktop::editing {

struct UndoEntry {
  struct Create {
    domain::Annotation annotation;
  };
  struct Update {
    domain::Annotation before;
    domain::Annotation after;
  };
  struct Delete {
    domain::Annotation annotation;
  };
  // (column, row) of a tile -> its bytes before the stroke, or none when the mask lacked it.
  using TilesBefore = std::map<std::pair<std::int32_t, std::int32_t>, std::optional<image_engine::mask::Tile>>;
  struct PaintMask {
    domain::Annotation before;
    domain::Annotation after;
    std::string mask_id;
    TilesBefore tiles_before;
    std::vector<domain::geometry::Point> points;
    double radius = 0.0;
    bool erase = false;
  };
  struct TranslateMask {
    domain::Annotation before;
    domain::Annotation after;
    std::string mask_id;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
  };

  std::variant<Create, Update, Delete, PaintMask, TranslateMask> kind;

  // The image of the step: the annotation's, or the image of `after` for two-annotation kinds.
  const domain::ImageId& image_id() const;
  std::uint64_t byte_size() const;
};

// What an annotation that cannot be written as JSON counts in a step's cost.
inline constexpr std::uint64_t kUnwritableAnnotationCost = 160;

}  // namespace kestrova::desktop::editing
