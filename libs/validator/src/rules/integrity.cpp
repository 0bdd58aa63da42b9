/*
 * Reports annotations filed under an unknown or a wrong image, annotation ids used more than once,
 * and images still waiting for a conflict decision. check visits the annotation lists in sorted
 * key order, so its findings do not depend on the order of the map. check_walked is a shortcut for
 * a caller that has already walked the lists: it tests whether the first two problems can be ruled
 * out and falls back to check when they cannot.
 */
#include "kestrova/validator/rules/integrity.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "../repeated_ids.hpp"
#include "shape_pass.hpp"

namespace kestrova::validator::rules::integrity {

using platform::json::Value;

// Copies the keys out and sorts them, giving check a stable order to walk the map in.
std::vector<domain::ImageId> keys_in_order(const AnnotationsByImage& annotations) {
  std::vector<domain::ImageId> keys;
  keys.reserve(annotations.size());
  for (const auto& entry : annotations) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

namespace {

// Looks at the image status alone, never at annotations, so check and the shortcut in check_walked
// can share it.
void unresolved_conflicts(const ValidationInput& input, std::vector<Finding>& out) {
  for (const auto& image : input.images)
    if (image.workflow_status == domain::WorkflowStatus::Conflict)
      out.push_back(Finding::of("review.unresolved_conflict",
                                "sync conflict on " + image.relative_path + " is waiting for a decision")
                        .on_image(image.id)
                        .advice("Open the image and choose which version to keep."));
}

}  // namespace

std::vector<Finding> check(const ValidationInput& input) {
  std::vector<Finding> out;
  const AnnotationsByImage& annotations = *input.annotations;
  const std::vector<domain::ImageId> keys = keys_in_order(annotations);
  // Parallel to keys: lists[k] is the list filed under keys[k]. The pointers lead into the input's
  // map, which must not change while they are in use.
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
      // An unknown key is tested first and excludes the other case, so one annotation gets at most
      // one orphan finding. This finding goes on the image the annotation names, and the key it
      // was found under goes into the evidence.
      if (!key_known) {
        out.push_back(Finding::of("integrity.orphan_annotation",
                                  "annotation belongs to an image the project does not contain")
                          .on_image(annotation.image_id)
                          .on_annotation(annotation.id)
                          .advice("Delete this annotation, or restore its image.")
                          .with_evidence(filed_under(key)));
      } else if (annotation.image_id != key) {
        // Here the key is a known image, so the finding goes on it and the evidence carries the
        // image the annotation names instead.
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

  // Repeats are found in two walks. All ids must be added before the first call of maybe,
  // otherwise the first use of a repeated id could be passed over.
  MaybeRepeated repeated(annotation_count);
  for (const auto* list : lists)
    for (const auto& annotation : *list) repeated.add(annotation.id);
  // Only the few ids the bitmaps cannot rule out are looked up exactly.
  std::unordered_map<domain::AnnotationId, std::size_t> seen;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const domain::ImageId& key = keys[k];
    for (const auto& annotation : *lists[k]) {
      if (!repeated.maybe(annotation.id)) continue;
      // Maps an id to the index in keys of the list that held it last. The first use is just
      // recorded and gives no finding.
      auto [it, inserted] = seen.try_emplace(annotation.id, k);
      if (inserted) continue;
      // Reads the previous place and stores the current one in a single step. An id used on images
      // A, B and C gives a finding on B pointing at A and one on C pointing at B. Used twice in
      // one list, it names that same image.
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

  unresolved_conflicts(input, out);
  return out;
}

// walked.repeated must already hold the ids of all the walked lists, and every_list_once is taken
// on the caller's word.
std::vector<Finding> check_walked(const ValidationInput& input, const WalkedLists& walked, bool every_list_once) {
  // When every list was walked once under the image it names and no id repeats, only conflicts
  // are left to report: the common case, told without sorting the keys.
  if (!every_list_once || !walked.names_match) return check(input);
  std::vector<domain::AnnotationId> maybe;
  for (const auto* list : walked.lists)
    for (const auto& annotation : *list)
      if (walked.repeated.maybe(annotation.id)) maybe.push_back(annotation.id);
  // Sorting puts equal ids side by side for an exact test. Candidates 7, 3, 7 become 3, 7, 7 and
  // lead to the full check, while an id that was merely suspected appears once and does not.
  std::sort(maybe.begin(), maybe.end());
  if (std::adjacent_find(maybe.begin(), maybe.end()) != maybe.end()) return check(input);
  std::vector<Finding> out;
  unresolved_conflicts(input, out);
  return out;
}

}  // namespace kestrova::validator::rules::integrity
