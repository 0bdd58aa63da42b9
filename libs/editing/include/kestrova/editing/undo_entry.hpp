#pragma once
// One step of the open project's undo and redo history, and the history's byte budget. Every
// annotation an entry carries belongs to one image; `byte_size` is the step's cost in the budget.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/geometry.hpp"
#include "kestrova/image_engine/tile_map.hpp"

namespace kestrova::editing {

struct OpenProject;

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

  // The step's annotation as it stands after the step: the annotation of Create and Delete,
  // `after` of the others. Its id and image are the entry's.
  const domain::Annotation& subject() const;
  const domain::ImageId& image_id() const { return subject().image_id; }
  const domain::AnnotationId& annotation_id() const { return subject().id; }
  std::uint64_t byte_size() const;
  // Whether the step can be undone (or redone) against the corpus now: only the presence of
  // its annotation in its image's list is checked.
  bool applies_to(const OpenProject& project, bool undoing) const;
};

// What an annotation that cannot be written as JSON counts in a step's cost.
inline constexpr std::uint64_t kUnwritableAnnotationCost = 160;
// The history of both stacks together; a total of exactly this much is kept.
inline constexpr std::uint64_t kHistoryBudgetBytes = 268435456;

// Drops the oldest undo steps, then the redo steps that would be redone last, until the total
// is within the budget.
void trim_history_to_budget(OpenProject& project);

// Loads into the mask cache the mask a paint or move step needs; "masks.unreadable" when its
// files cannot be read.
std::expected<void, domain::ErrorEnvelope> load_masks_of(OpenProject& project, UndoEntry entry);

}  // namespace kestrova::editing
