#include "kestrova/validator/rules/leakage.hpp"

#include <algorithm>

#include "../hash_groups.hpp"

namespace kestrova::validator::rules::leakage {

std::vector<Finding> check(const ValidationInput& input) {
  std::vector<Finding> out;
  const ContentHashes& hashes = *input.content_hashes;
  if (hashes.empty()) return out;
  hash_groups::Keyed keyed;
  keyed.reserve(input.images.size());
  for (const auto& image : input.images) {
    if (image.split == domain::DatasetSplit::Unassigned) continue;
    const auto it = hashes.find(image.id);
    if (it == hashes.end()) continue;
    keyed.emplace_back(it->second, &image);
  }
  hash_groups::for_each_group(keyed, [&](std::string_view hash, const std::vector<const domain::ImageRecord*>& group) {
    const auto first = group.front()->split;
    if (std::none_of(group.begin(), group.end(), [&](const auto* r) { return r->split != first; })) return;
    hash_groups::emit("leakage.duplicate_across_splits", hash, group,
                      "identical image content appears in more than one dataset split",
                      "Move all copies into the same split before training.", out);
  });
  hash_groups::sort_by_image(out);
  return out;
}

}  // namespace kestrova::validator::rules::leakage
