#pragma once
// Each image's annotations, found by image id: the lists sit in one array of entries, with a
// flat id -> entry table beside it. Laid out in a corpus's image order, the table is a copy of
// the corpus's positions, so a project of a million images gets its lists without a node or a
// hash per image.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/editing/id_positions.hpp"

namespace kestrova::editing {

class AnnotationLists {
 public:
  using List = std::vector<domain::Annotation>;
  using Entries = std::deque<std::pair<domain::ImageId, List>>;  // a deque: a list stays put when others are added
  using Positions = IdPositions<domain::ids::ImageKind>;
  using iterator = Entries::iterator;
  using const_iterator = Entries::const_iterator;

  AnnotationLists() = default;
  // An empty list for each image, entry i being images[i]'s. `positions` holds every id of
  // `images` at its place, each id once.
  AnnotationLists(std::span<const domain::ImageRecord> images, const Positions& positions) : slots_(positions) {
    for (const domain::ImageRecord& r : images) entries_.emplace_back(r.id, List());
  }

  // Entries made by the caller, entry i standing for `slots`' position i.
  AnnotationLists(Entries entries, Positions slots) : entries_(std::move(entries)), slots_(std::move(slots)) {}

  // The list at an entry, for lists laid out in image order: entry i is image i's.
  List& list_at(std::size_t entry) { return entries_[entry].second; }
  // Entry i's list when it is `id`'s, else `id`'s list wherever it is; null when `id` has none.
  // Lists laid out in image order are found without a look-up.
  const List* find_at(std::size_t entry, const domain::ImageId& id) const {
    if (entry < entries_.size() && entries_[entry].first == id) return &entries_[entry].second;
    auto found = find(id);
    return found == end() ? nullptr : &found->second;
  }

  // The image's list, made empty when it has none.
  List& operator[](const domain::ImageId& id) {
    if (auto at = slots_.find(id)) return entries_[*at].second;
    entries_.emplace_back(id, List());
    slots_.insert(id, entries_.size() - 1);
    return entries_.back().second;
  }

  iterator find(const domain::ImageId& id) {
    auto at = slots_.find(id);
    return at ? entries_.begin() + static_cast<std::ptrdiff_t>(*at) : entries_.end();
  }
  const_iterator find(const domain::ImageId& id) const {
    auto at = slots_.find(id);
    return at ? entries_.begin() + static_cast<std::ptrdiff_t>(*at) : entries_.end();
  }
  const List& at(const domain::ImageId& id) const {
    auto found = find(id);
    if (found == end()) throw std::out_of_range("no annotation list for this image");
    return found->second;
  }
  bool contains(const domain::ImageId& id) const { return slots_.contains(id); }

  // The last entry takes the erased one's place: only a list that was at the end moves.
  void erase(const domain::ImageId& id) {
    auto at = slots_.find(id);
    if (!at) return;
    slots_.erase(id);
    if (*at + 1 != entries_.size()) {
      entries_[*at] = std::move(entries_.back());
      slots_.insert(entries_[*at].first, *at);
    }
    entries_.pop_back();
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // Entries, empty lists included.
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The same lists under the same ids, whatever the entries' order.
  friend bool operator==(const AnnotationLists& a, const AnnotationLists& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [id, list] : a) {
      auto other = b.find(id);
      if (other == b.end() || other->second != list) return false;
    }
    return true;
  }

 private:
  Entries entries_;
  Positions slots_;
};

}  // namespace kestrova::editing
