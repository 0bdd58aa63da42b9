/*
 * Finds images with the same content hash that sit in different dataset splits. check sorts the
 * images by hash and passes them to check_sorted, which a caller holding that sorted list can use
 * directly; images without a split are ignored.
 */
#include "kestrova/validator/rules/leakage.hpp"

#include <algorithm>

#include "../hash_groups.hpp"

namespace kestrova::validator::rules::leakage {

std::vector<Finding> check(const ValidationInput& input) { return check_sorted(hash_groups::sorted_by_hash(input)); }

std::vector<Finding> check_sorted(const hash_groups::Keyed& sorted) {
  std::vector<Finding> out;
  auto keep = [](const domain::ImageRecord& image) { return image.split != domain::DatasetSplit::Unassigned; };
  hash_groups::for_each_group(sorted, keep, [&](std::string_view hash, const std::vector<const domain::ImageRecord*>& group) {
    const auto first = group.front()->split;
    // Comparing with the first member is enough: splits A, A, B are reported, while A, A are not.
    if (std::none_of(group.begin(), group.end(), [&](const auto* r) { return r->split != first; })) return;
    hash_groups::emit("leakage.duplicate_across_splits", hash, group,
                      "identical image content appears in more than one dataset split",
                      "Move all copies into the same split before training.", out);
  });
  // Groups arrive in hash order, so the findings are put in image order at the end.
  hash_groups::sort_by_image(out);
  return out;
}

}  // namespace kestrova::validator::rules::leakage
