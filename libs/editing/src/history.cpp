/*
 * Undoes or redoes one step by moving an entry between the project's undo and redo stacks.
 * step_history loads the masks the top entry needs, asks whether the entry still applies, lets
 * perform change the annotations and mask tiles, and then builds the result. Both stacks count
 * towards one byte total, so a move between them leaves it alone, while an entry that is outdated
 * or fails is dropped and its bytes are subtracted.
 */
#include "kestrova/editing/history.hpp"

#include <algorithm>

#include "kestrova/editing/annotation_index.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/platform/log.hpp"
#include "mask_steps.hpp"

namespace kestrova::editing {
namespace {

using domain::Annotation;
using Step = std::expected<void, domain::ErrorEnvelope>;

// The annotation goes to the end of its image's list, so one brought back by undo needn't have its
// earlier offset. The index is unaffected by that, as it records just the image.
void append(OpenProject& project, const Annotation& a) {
  project.annotations_by_image[a.image_id].push_back(a);
  note_added(project, a.id, a.image_id);
}

// The index entry is dropped even when the image has no list.
void remove_all(OpenProject& project, const Annotation& a) {
  auto it = project.annotations_by_image.find(a.image_id);
  if (it != project.annotations_by_image.end())
    std::erase_if(it->second, [&](const Annotation& x) { return x.id == a.id; });
  note_removed(project, a.id);
}

// Overwrites in place, so offsets and index entries stay valid. If the image or the id isn't
// found, nothing changes.
void replace(OpenProject& project, const Annotation& a) {
  auto it = project.annotations_by_image.find(a.image_id);
  if (it == project.annotations_by_image.end()) return;
  for (Annotation& x : it->second)
    if (x.id == a.id) {
      x = a;
      return;
    }
}

// For a history entry that contradicts itself, such as a paint step whose annotation has no mask
// geometry; it is logged as an error besides being refused.
domain::ErrorEnvelope fault(std::string_view text) {
  platform::log::error(kTarget, text);
  return refusal(kHistoryFaultCode, text);
}

// The mask of a paint or move step, taken for change with the canvas of `side`.
std::expected<std::reference_wrapper<image_engine::mask::MaskTiles>, domain::ErrorEnvelope> step_mask(
    OpenProject& project, const std::string& mask_id, const Annotation& side, std::string_view fault_text) {
  const auto* mask = side.geometry.get_if<domain::geometry::Mask>();
  if (mask == nullptr) return std::unexpected(fault(fault_text));
  return project.mask_for_edit(mask_id, mask->width, mask->height);
}

// Create and delete mirror each other: undoing a create removes, and undoing a delete appends. The
// other kinds hold both sides, and the one for the chosen direction is put in place.
Step perform(OpenProject& project, const UndoEntry& entry, bool undoing) {
  using E = UndoEntry;
  if (const auto* e = std::get_if<E::Create>(&entry.kind)) {
    undoing ? remove_all(project, e->annotation) : append(project, e->annotation);
  } else if (const auto* e = std::get_if<E::Delete>(&entry.kind)) {
    undoing ? append(project, e->annotation) : remove_all(project, e->annotation);
  } else if (const auto* e = std::get_if<E::Update>(&entry.kind)) {
    replace(project, undoing ? e->before : e->after);
  } else if (const auto* e = std::get_if<E::PaintMask>(&entry.kind)) {
    const Annotation& side = undoing ? e->before : e->after;
    auto mask = step_mask(project, e->mask_id, side, undoing ? kPaintWithoutMaskBefore : kPaintWithoutMaskAfter);
    if (!mask) return std::unexpected(std::move(mask.error()));
    // Undo puts saved tiles back, while redo draws the stroke again from its points, radius and
    // erase flag. Redo therefore relies on stamp_stroke giving the same pixels for the same input.
    if (undoing)
      restore_tiles(*mask, e->tiles_before);
    else
      stamp_stroke(*mask, e->points, e->radius, e->erase);
    // Comes after the mask change, so that a mask that can't be had leaves the annotation on its
    // current side.
    replace(project, side);
  } else if (const auto* e = std::get_if<E::TranslateMask>(&entry.kind)) {
    const Annotation& side = undoing ? e->before : e->after;
    auto mask = step_mask(project, e->mask_id, side, kMoveWithoutMask);
    if (!mask) return std::unexpected(std::move(mask.error()));
    // A move by (5, -3) is undone by a move of (-5, 3).
    mask->get() = undoing ? mask->get().translated(-e->dx, -e->dy) : mask->get().translated(e->dx, e->dy);
    replace(project, side);
  }
  return {};
}

}  // namespace

std::expected<ApplyResult, domain::ErrorEnvelope> step_history(OpenProject& project, Direction direction) {
  const bool undoing = direction == Direction::Undo;
  std::deque<UndoEntry>& from = undoing ? project.undo : project.redo;
  std::deque<UndoEntry>& to = undoing ? project.redo : project.undo;

  // Loading happens while the entry is still on its stack, so after a failed load the step is kept
  // and can be tried again. The emptiness test guards back().
  if (!from.empty())
    if (auto loaded = load_masks_of(project, from.back()); !loaded) return std::unexpected(std::move(loaded.error()));
  if (from.empty())
    return std::unexpected(undoing ? refusal(kNothingToUndoCode, kNothingToUndoMessage)
                                   : refusal(kNothingToRedoCode, kNothingToRedoMessage));

  UndoEntry entry = std::move(from.back());
  from.pop_back();
  // The entry has left its stack by now and isn't put back, so an outdated step can't block the
  // older ones beneath it. std::min keeps the unsigned total from wrapping below zero.
  if (!entry.applies_to(project, undoing)) {
    project.history_bytes -= std::min(project.history_bytes, entry.byte_size());
    return std::unexpected(refusal(kHistoryOutdatedCode, kHistoryOutdatedMessage));
  }
  if (auto done = perform(project, entry, undoing); !done) {
    project.history_bytes -= std::min(project.history_bytes, entry.byte_size());
    return std::unexpected(std::move(done.error()));
  }

  ApplyResult result;
  result.image_id = entry.image_id();
  // The annotation is gone after undoing a create or redoing a delete. The result then carries its
  // id instead of its content.
  const bool removed = std::holds_alternative<UndoEntry::Create>(entry.kind) ? undoing
                       : std::holds_alternative<UndoEntry::Delete>(entry.kind) ? !undoing
                                                                               : false;
  if (removed) {
    result.deleted_annotation_id = entry.annotation_id();
  } else if (const auto* update = std::get_if<UndoEntry::Update>(&entry.kind)) {
    result.annotation = undoing ? update->before : update->after;
  } else if (const auto* paint = std::get_if<UndoEntry::PaintMask>(&entry.kind)) {
    result.annotation = undoing ? paint->before : paint->after;
  } else if (const auto* move = std::get_if<UndoEntry::TranslateMask>(&entry.kind)) {
    result.annotation = undoing ? move->before : move->after;
  } else {
    // Reached by a redone create or an undone delete, where the entry holds a single annotation.
    result.annotation = entry.subject();
  }

  to.push_back(std::move(entry));
  // A redo makes the undo stack longer, so the budget is applied again. It comes before the flags
  // are read.
  if (!undoing) trim_history_to_budget(project);
  project.has_uncommitted_changes = true;
  project.touch_image(result.image_id);
  result.can_undo = !project.undo.empty();
  result.can_redo = !project.redo.empty();
  return result;
}

}  // namespace kestrova::editing
