/*
 * Sizes, checks and trims the entries of a project's undo and redo history, and loads the masks
 * that an entry refers to. Each function branches on the kind of change held in the entry's
 * variant. The sizes feed `history_bytes`, which trimming brings back under the budget.
 */
#include "kestrova/editing/undo_entry.hpp"

#include <algorithm>

#include "kestrova/editing/open_project.hpp"

namespace kestrova::editing {
namespace {

// Joins several lambdas into one visitor. Where a lambda for the exact type and the `const auto&`
// one both fit, the exact one wins.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::uint64_t json_cost(const domain::Annotation& a) {
  try {
    return domain::annotation::to_json(a).size();
  } catch (...) {
    // An annotation that cannot be written as JSON gets a fixed cost, so measuring an entry does
    // not fail because of it.
    return kUnwritableAnnotationCost;
  }
}

}  // namespace

// For a change to an existing annotation this is the state after it. The reference points into the
// entry and ends with it.
const domain::Annotation& UndoEntry::subject() const {
  return std::visit(Overload{[](const Create& e) -> const domain::Annotation& { return e.annotation; },
                             [](const Delete& e) -> const domain::Annotation& { return e.annotation; },
                             [](const auto& e) -> const domain::Annotation& { return e.after; }},
                    kind);
}

std::uint64_t UndoEntry::byte_size() const {
  return std::visit(
      Overload{[](const Create& e) { return json_cost(e.annotation); },
               [](const Delete& e) { return json_cost(e.annotation); },
               [](const Update& e) { return json_cost(e.before) + json_cost(e.after); },
               [](const PaintMask& e) {
                 std::uint64_t cost = json_cost(e.before) + json_cost(e.after) + e.mask_id.size() + 16 * e.points.size();
                 // A tile that did not exist before the stroke costs 8 for its key alone: 80 such
                 // tiles add 640.
                 for (const auto& [key, tile] : e.tiles_before) cost += 8 + (tile ? tile->size() : 0);
                 return cost;
               },
               [](const TranslateMask& e) { return json_cost(e.before) + json_cost(e.after) + e.mask_id.size(); }},
      kind);
}

// Undoing a create or redoing a delete needs the annotation to be there, and the opposite steps
// need it gone. Other kinds change it in place and need it both ways.
bool UndoEntry::applies_to(const OpenProject& project, bool undoing) const {
  const auto list = project.annotations_of(image_id());
  const bool present =
      std::any_of(list.begin(), list.end(), [&](const domain::Annotation& a) { return a.id == annotation_id(); });
  if (std::holds_alternative<Create>(kind)) return undoing ? present : !present;
  if (std::holds_alternative<Delete>(kind)) return undoing ? !present : present;
  return present;
}

// Drops the oldest undo entries first and touches redo only once undo is empty. One entry larger
// than the whole budget is dropped as well.
void trim_history_to_budget(OpenProject& project) {
  while (project.history_bytes > kHistoryBudgetBytes) {
    std::deque<UndoEntry>& from = !project.undo.empty() ? project.undo : project.redo;
    if (from.empty()) return;
    // The subtraction is capped because the total is unsigned and would wrap below zero.
    project.history_bytes -= std::min(project.history_bytes, from.front().byte_size());
    from.pop_front();
  }
}

std::expected<void, domain::ErrorEnvelope> load_masks_of(OpenProject& project, UndoEntry entry) {
  auto load = [&](const std::string& mask_id, const domain::Annotation& before) -> std::expected<void, domain::ErrorEnvelope> {
    const auto* mask = before.geometry.get_if<domain::geometry::Mask>();
    // An annotation that had no mask before the change needs no loading, which counts as success.
    if (mask == nullptr) return {};
    auto loaded = project.get_or_load_mask(mask_id, mask->width, mask->height);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return {};
  };
  if (const auto* paint = std::get_if<UndoEntry::PaintMask>(&entry.kind)) return load(paint->mask_id, paint->before);
  if (const auto* move = std::get_if<UndoEntry::TranslateMask>(&entry.kind)) return load(move->mask_id, move->before);
  return {};
}

}  // namespace kestrova::editing
