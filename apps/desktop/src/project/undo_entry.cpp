/*
 * Tells which image an undo step belongs to and about how many bytes it holds, by visiting the
 * variant of edit kinds. The size is an estimate from JSON text and tile bytes, not measured
 * memory.
 */
#include "project/undo_entry.hpp"

namespace kestrova::desktop::editing {
namespace {

// A lambda for an exact kind wins over the generic one, which therefore sees just the kinds with
// before and after.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::uint64_t json_cost(const domain::Annotation& a) {
  try {
    return domain::annotation::to_json(a).size();
  } catch (...) {
    // A failed conversion still yields a cost, so the exception does not leave byte_size.
    return kUnwritableAnnotationCost;
  }
}

}  // namespace

const domain::ImageId& UndoEntry::image_id() const {
  return std::visit(Overload{[](const Create& e) -> const domain::ImageId& { return e.annotation.image_id; },
                             [](const Delete& e) -> const domain::ImageId& { return e.annotation.image_id; },
                             [](const auto& e) -> const domain::ImageId& { return e.after.image_id; }},
                    kind);
}

std::uint64_t UndoEntry::byte_size() const {
  return std::visit(
      Overload{[](const Create& e) { return json_cost(e.annotation); },
               [](const Delete& e) { return json_cost(e.annotation); },
               [](const Update& e) { return json_cost(e.before) + json_cost(e.after); },
               [](const PaintMask& e) {
                 std::uint64_t cost = json_cost(e.before) + json_cost(e.after) + e.mask_id.size() + 16 * e.points.size();
                 // A null tile costs only its 8: one tile of 100 bytes and one null tile add 116.
                 for (const auto& [key, tile] : e.tiles_before) cost += 8 + (tile ? tile->size() : 0);
                 return cost;
               },
               [](const TranslateMask& e) { return json_cost(e.before) + json_cost(e.after) + e.mask_id.size(); }},
      kind);
}

}  // namespace kestrova::desktop::editing
