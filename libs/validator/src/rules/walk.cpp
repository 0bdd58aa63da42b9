/*
 * Takes the images one by one and runs the per-annotation checks in a single pass, gathering
 * findings and counts in the Walk. It also notes which annotation lists it met, so that
 * every_list_once() can tell whether the pass covered the whole annotation map.
 */
#include <algorithm>

#include "shape_pass.hpp"

namespace kestrova::validator::rules {

// Equal sizes alone prove nothing: with three lists in the map, walking images A, B, B also yields
// three pointers, but B's appears twice and the answer is false.
bool WalkedLists::every_list_once(const AnnotationsByImage& annotations) const {
  if (lists.size() != annotations.size()) return false;
  // Each list found is the one of its image's id, so a list found twice means an id listed twice.
  std::vector<const AnnotationList*> sorted = lists;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

Walk::Walk(const ValidationInput& input, std::size_t annotation_count)
    : walked(annotation_count), input_(input), defined_(schema::defined_classes(input.classes)) {}

void Walk::add(const domain::ImageRecord& image, const AnnotationList* list) {
  // Runs before the null check, so an image without a list is judged too.
  if (auto finding = quality::empty_image(image, list)) empty_images.push_back(std::move(*finding));
  if (!list) return;
  walked.lists.push_back(list);
  counts.add(image, *list);
  for (const auto& annotation : *list) {
    // One annotation filed under another image's id turns this false for the rest of the walk.
    walked.names_match = walked.names_match && annotation.image_id == image.id;
    walked.repeated.add(annotation.id);
    schema::check_class_reference(annotation, defined_, unknown_classes);
    const domain::Geometry& g = annotation.geometry;
    if (const auto* mask = g.get_if<domain::geometry::Mask>()) {
      segmentation::check_mask(input_, image, annotation, *mask, masks);
    } else if (const auto* keypoints = g.get_if<domain::geometry::Keypoints>()) {
      if (!input_.pose_schema) ++poses_without_schema;
      pose::check_keypoints(input_, image, annotation, *keypoints, poses);
    }
  }
}

}  // namespace kestrova::validator::rules
