/*
 * Finds images with equal file content by sorting instead of hashing. One sorted list of (hash,
 * image) pairs serves each rule that groups by content; a rule then turns its groups into findings
 * and puts those in image order.
 */
#include "hash_groups.hpp"

#include <algorithm>
#include <memory>

#include "paths.hpp"

namespace kestrova::validator::hash_groups {

Keyed sorted_by_hash(const ValidationInput& input) {
  Keyed keyed;
  const ContentHashes& hashes = *input.content_hashes;
  if (hashes.empty()) return keyed;
  keyed.reserve(input.images.size());
  for (const auto& image : input.images) {
    // An image without a known hash joins no group. Keys and image pointers borrow from the input,
    // so it must outlive the result.
    const auto it = hashes.find(image.id);
    if (it != hashes.end()) keyed.emplace_back(it->second, &image);
  }
  // Pairs compare by hash, then by address; the pointers lead into one contiguous list, so address
  // order is list order.
  std::sort(keyed.begin(), keyed.end());
  return keyed;
}

void emit(std::string_view rule, std::string_view hash, const std::vector<const domain::ImageRecord*>& group,
          const std::string& message, std::string_view advice, std::vector<Finding>& out) {
  // Keys inserted in ascending byte order; one value for the whole group, since n copies of n
  // paths would grow with the square of the group.
  auto evidence = std::make_shared<platform::json::Value>(platform::json::Value::object());
  (*evidence)["contentHash"] = std::string(hash);
  paths::add_listed(*evidence, "paths", group, [](const domain::ImageRecord* r) { return r->relative_path; });
  const Evidence shared = Evidence::shared(std::move(evidence));
  for (const auto* member : group)
    out.push_back(Finding::of(rule, message).on_image(member->id).advice(advice).with_evidence(shared));
}

void sort_by_image(std::vector<Finding>& findings) {
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return a.image_id < b.image_id; });
}

}  // namespace kestrova::validator::hash_groups
