#include "kestrova/validator/rules/integrity.hpp"

#include <algorithm>
#include <bit>
#include <unordered_map>
#include <utility>

namespace kestrova::validator::rules::integrity {

using platform::json::Value;

std::vector<domain::ImageId> keys_in_order(const AnnotationsByImage& annotations) {
  std::vector<domain::ImageId> keys;
  keys.reserve(annotations.size());
  for (const auto& entry : annotations) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

namespace {

// The annotation ids that may occur more than once, found with two bitmaps indexed by the id's
// hash: a few bytes per annotation instead of a table entry (and its memory) for every one.
class MaybeRepeated {
 public:
  explicit MaybeRepeated(std::size_t count)
      : mask_(std::bit_ceil(std::max<std::size_t>(16 * count, 64)) - 1),
        seen_((mask_ + 1) / 64),
        twice_((mask_ + 1) / 64) {}

  void add(const domain::AnnotationId& id) {
    const std::size_t bit = std::hash<domain::AnnotationId>{}(id) & mask_;
    if (test(seen_, bit)) set(twice_, bit);
    set(seen_, bit);
  }
  bool maybe(const domain::AnnotationId& id) const {
    return test(twice_, std::hash<domain::AnnotationId>{}(id) & mask_);
  }

 private:
  static bool test(const std::vector<std::uint64_t>& bits, std::size_t i) { return (bits[i / 64] >> (i % 64)) & 1; }
  static void set(std::vector<std::uint64_t>& bits, std::size_t i) { bits[i / 64] |= std::uint64_t{1} << (i % 64); }

  std::size_t mask_;
  std::vector<std::uint64_t> seen_;
  std::vector<std::uint64_t> twice_;
};

}  // namespace

std::vector<Finding> check(const ValidationInput& input) {
  std::vector<Finding> out;
  const AnnotationsByImage& annotations = *input.annotations;
  const std::vector<domain::ImageId> keys = keys_in_order(annotations);
  std::vector<const std::vector<domain::annotation::Annotation>*> lists;
  lists.reserve(keys.size());
  std::size_t annotation_count = 0;
  for (const auto& key : keys) {
    lists.push_back(&annotations.at(key));
    annotation_count += lists.back()->size();
  }
  ImageIdSet known;
  known.reserve(input.images.size());
  for (const auto& image : input.images) known.insert(image.id);

  auto filed_under = [](const domain::ImageId& key) {
    Value evidence = Value::object();
    evidence["filedUnder"] = key.to_string();
    return evidence;
  };
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const domain::ImageId& key = keys[k];
    const bool key_known = known.contains(key);
    for (const auto& annotation : *lists[k]) {
      if (!key_known) {
        out.push_back(Finding::of("integrity.orphan_annotation",
                                  "annotation belongs to an image the project does not contain")
                          .on_image(annotation.image_id)
                          .on_annotation(annotation.id)
                          .advice("Delete this annotation, or restore its image.")
                          .with_evidence(filed_under(key)));
      } else if (annotation.image_id != key) {
        Value evidence = filed_under(key);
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

  MaybeRepeated repeated(annotation_count);
  for (const auto* list : lists)
    for (const auto& annotation : *list) repeated.add(annotation.id);
  // Only the few ids the bitmaps cannot rule out are looked up exactly.
  std::unordered_map<domain::AnnotationId, std::size_t> seen;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const domain::ImageId& key = keys[k];
    for (const auto& annotation : *lists[k]) {
      if (!repeated.maybe(annotation.id)) continue;
      auto [it, inserted] = seen.try_emplace(annotation.id, k);
      if (inserted) continue;
      const std::size_t previous = std::exchange(it->second, k);
      Value evidence = Value::object();
      evidence["alsoOnImage"] = keys[previous].to_string();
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
