/*
 * Finds where an annotation sits, as an image id plus an offset in that image's list. The index
 * holds just a hint, the image's position in image_records; locate tests the hint against the real
 * list and, when it misses, scans the lists and corrects the index. Code that adds or removes
 * annotations reports it through note_added and note_removed.
 */
#include "kestrova/editing/annotation_index.hpp"

#include "kestrova/editing/open_project.hpp"

namespace kestrova::editing {

namespace {

std::optional<std::size_t> place_in(std::span<const domain::Annotation> list, const domain::AnnotationId& id) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].id == id) return i;
  return std::nullopt;
}

std::uint32_t position_or_empty(const OpenProject& project, const domain::ImageId& image) {
  return index_position(project.position_of(image));
}

}  // namespace

// 0xFFFFFFFF stands for no position: a missing position and one too large for 32 bits both become
// it, while 7 stays 7. The bounds check in locate then sends such ids to the scan.
std::uint32_t index_position(std::optional<std::size_t> image_position) {
  return image_position && *image_position < 0xFFFFFFFFu ? static_cast<std::uint32_t>(*image_position) : 0xFFFFFFFFu;
}

std::optional<Location> locate(OpenProject& project, const domain::AnnotationId& id) {
  if (auto position = project.annotation_index.find(id); position && *position < project.image_records.size()) {
    const domain::ImageId& image = project.image_records[*position].id;
    if (auto at = place_in(project.annotations_of(image), id)) return Location{image, *at};
  }
  for (const auto& [image, list] : project.annotations_by_image) {
    if (auto at = place_in(list, id)) {
      project.annotation_index.insert(id, position_or_empty(project, image));
      return Location{image, *at};
    }
  }
  // No list holds the id, so a leftover index entry must go too.
  project.annotation_index.erase(id);
  return std::nullopt;
}

void note_added(OpenProject& project, const domain::AnnotationId& id, const domain::ImageId& image) {
  project.annotation_index.insert(id, position_or_empty(project, image));
}

void note_removed(OpenProject& project, const domain::AnnotationId& id) { project.annotation_index.erase(id); }

void rebuild_index(OpenProject& project) {
  project.annotation_index.clear();
  std::size_t count = 0;
  for (const auto& [image, list] : project.annotations_by_image) count += list.size();
  project.annotation_index.reserve(count);
  for (const auto& [image, list] : project.annotations_by_image) {
    const std::uint32_t position = position_or_empty(project, image);
    for (const domain::Annotation& a : list) project.annotation_index.insert(a.id, position);
  }
}

}  // namespace kestrova::editing
