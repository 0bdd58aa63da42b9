#pragma once
// Which image holds an annotation: annotation id -> the image's position in the corpus, in a
// flat table (about a third of a node map's memory at ten million entries).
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
#include "kestrova/editing/id_positions.hpp"

namespace kestrova::editing {

struct OpenProject;

using AnnotationIndex = IdPositions<domain::ids::AnnotationKind>;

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
