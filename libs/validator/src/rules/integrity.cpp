#include "kestrova/validator/rules/integrity.hpp"

#include <algorithm>

namespace kestrova::validator::rules::integrity {

using platform::json::Value;

std::vector<domain::ImageId> keys_in_order(const AnnotationsByImage& annotations) {
  std::vector<domain::ImageId> keys;
  keys.reserve(annotations.size());
  for (const auto& entry : annotations) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<Finding> check(const ValidationInput& input) {
  std::vector<Finding> out;
  const AnnotationsByImage& annotations = *input.annotations;
  const std::vector<domain::ImageId> keys = keys_in_order(annotations);
  ImageIdSet known;
  known.reserve(input.images.size());
  for (const auto& image : input.images) known.insert(image.id);

  for (const auto& key : keys) {
    for (const auto& annotation : annotations.at(key)) {
      Value evidence = Value::object();
      evidence["filedUnder"] = key.to_string();
      if (!known.contains(key)) {
        out.push_back(Finding::of("integrity.orphan_annotation",
                                  "annotation belongs to an image the project does not contain")
                          .on_image(annotation.image_id)
                          .on_annotation(annotation.id)
                          .advice("Delete this annotation, or restore its image.")
                          .with_evidence(std::move(evidence)));
      } else if (annotation.image_id != key) {
        evidence["namesImage"] = annotation.image_id.to_string();
        out.push_back(Finding::of("integrity.orphan_annotation",
                                  "annotation is filed under a different image than it names")
                          .on_image(key)
                          .on_annotation(annotation.id)
                          .advice("Re-import the project, or delete this annotation.")
                          .with_evidence(std::move(evidence)));
      }
    }
  }

  std::unordered_map<domain::AnnotationId, domain::ImageId> seen;
  for (const auto& key : keys) {
    for (const auto& annotation : annotations.at(key)) {
      auto [it, inserted] = seen.try_emplace(annotation.id, key);
      if (inserted) continue;
      const domain::ImageId previous = it->second;
      it->second = key;
      Value evidence = Value::object();
      evidence["alsoOnImage"] = previous.to_string();
      out.push_back(
          Finding::of("integrity.duplicate_annotation_id",
                      "annotation id " + annotation.id.to_string() + " is used more than once")
              .on_image(key)
              .on_annotation(annotation.id)
              .advice("Delete or re-create one of them so every annotation has its own id.")
              .with_evidence(std::move(evidence)));
    }
  }

  for (const auto& image : input.images)
    if (image.workflow_status == domain::WorkflowStatus::Conflict)
      out.push_back(Finding::of("review.unresolved_conflict",
                                "sync conflict on " + image.relative_path + " is waiting for a decision")
                        .on_image(image.id)
                        .advice("Open the image and choose which version to keep."));
  return out;
}

}  // namespace kestrova::validator::rules::integrity
