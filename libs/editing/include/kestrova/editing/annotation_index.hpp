#pragma once
// Which image holds an annotation: annotation id -> the image's position in the corpus, in a
// flat open-addressing table (about a third of a node map's memory at ten million entries).
// Kept in step by the engine, the undo steps and `adopt_annotations`; a lookup is always checked
// against the image's list, so a stale or missing entry costs a full search, never a wrong
// answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/editing/keyed_hash.hpp"

namespace kestrova::editing {

struct OpenProject;

class AnnotationIndex {
 public:
  std::optional<std::uint32_t> find(const domain::AnnotationId& id) const;
  void insert(const domain::AnnotationId& id, std::uint32_t image_position);
  // Every entry as `insert` would take them one after the other, placed in the order of their
  // slots so that a large index is filled with few cache misses.
  void insert_all(std::span<const std::pair<domain::AnnotationId, std::uint32_t>> entries);
  void erase(const domain::AnnotationId& id);
  void clear();
  // Room for `count` entries without growing on the way.
  void reserve(std::size_t count);
  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::uint32_t position = kEmpty;
  };
  std::size_t home(const domain::AnnotationId& id) const { return hash_(id) & (slots_.size() - 1); }
  std::optional<std::size_t> slot_of(const domain::AnnotationId& id) const;
  void grow();
  void grow(std::size_t slot_count);  // a power of two that holds every entry

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  KeyedHash hash_;
};

// Where an annotation is: its image and its place in that image's list.
struct Location {
  domain::ImageId image;
  std::size_t at = 0;
};

// The annotation's place, through the index, else by searching every image's list (which also
// mends the index). None when no image holds it.
std::optional<Location> locate(OpenProject& project, const domain::AnnotationId& id);
// Keep the index in step with an annotation added to, or removed from, its image's list.
void note_added(OpenProject& project, const domain::AnnotationId& id, const domain::ImageId& image);
void note_removed(OpenProject& project, const domain::AnnotationId& id);
// Every annotation of the corpus, afresh.
void rebuild_index(OpenProject& project);

// The form the index keeps an image position in; none, or one too large to keep, is not indexed.
std::uint32_t index_position(std::optional<std::size_t> image_position);

}  // namespace kestrova::editing
