/*
 * Collects, for a set of images, the pose rows held in the project's source label files, and reads
 * from disk only what the project's cache lacks. Rows just read go into the cache first, and the
 * answer is then put together from the cache alone, all under one lock.
 */
#include "kestrova/editing/pose_source.hpp"

#include <system_error>

#include "kestrova/editing/open_project.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::editing {

std::optional<SharedSourcePoseRows> OpenProject::source_pose_rows_for_images(
    std::span<const domain::ImageRecord* const> images) const {
  // Comes before the project checks, so an empty request gets an empty map even where the project
  // has no pose schema.
  if (images.empty()) return std::make_shared<const SourcePoseRows>();
  const auto& source = project.source;
  if (!project.pose_schema || source.format != kPoseSourceFormat || !source.labels_path) return std::nullopt;

  const std::filesystem::path labels_dir = root / *source.labels_path;
  std::error_code ec;
  // With `ec` passed, a path that cannot be examined counts as no folder instead of throwing.
  if (!std::filesystem::is_directory(labels_dir, ec)) {
    platform::log::info(kTarget, kPoseLabelsUnavailable, {{"path", platform::utf8::lossy(labels_dir.native())}});
    return std::nullopt;
  }

  // Held across the reads: a second caller asking for the same images then finds them cached.
  auto cache = pose_source_cache.lock();
  std::vector<const domain::ImageRecord*> misses;
  for (const domain::ImageRecord* image : images)
    if (!cache->contains(image->relative_path)) misses.push_back(image);

  if (!misses.empty()) {
    formats::yolo::line_rules::ClassSet class_ids;
    for (const domain::ClassDef& c : project.classes) class_ids.insert(c.id);
    SourcePoseRows read = formats::yolo::pose_source::load_source_pose_rows_for_images(
        misses, labels_dir, project.pose_schema->keypoint_count, class_ids);
    for (const domain::ImageRecord* image : misses) {
      auto it = read.find(image->relative_path);
      // An image without rows is not cached: it is absent from the result and is read again on the
      // next call.
      if (it != read.end() && !it->second.empty()) cache->insert_or_assign(image->relative_path, it->second);
    }
  }

  auto result = std::make_shared<SourcePoseRows>();
  for (const domain::ImageRecord* image : images)
    if (auto it = cache->find(image->relative_path); it != cache->end()) result->insert_or_assign(it->first, it->second);
  return SharedSourcePoseRows(std::move(result));
}

}  // namespace kestrova::editing
