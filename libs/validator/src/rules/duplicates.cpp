/*
 * Reports images whose files have equal content, one finding per image. Groups arrive in hash
 * order, so the findings are sorted by image id at the end.
 */
#include "kestrova/validator/rules/duplicates.hpp"

#include "../hash_groups.hpp"

namespace kestrova::validator::rules::duplicates {

std::vector<Finding> check(const ValidationInput& input) { return check_sorted(input, hash_groups::sorted_by_hash(input)); }

std::vector<Finding> check_sorted(const ValidationInput& input, const hash_groups::Keyed& sorted) {
  std::vector<Finding> out;
  const ImageIdSet& zero_byte = input.host_facts->zero_byte_images;
  auto keep = [&](const domain::ImageRecord& image) { return zero_byte.empty() || !zero_byte.contains(image.id); };
  hash_groups::for_each_group(sorted, keep, [&](std::string_view hash, const std::vector<const domain::ImageRecord*>& group) {
    // The group holds only images that are not zero-byte, so one member may be left. Three members
    // give "2 other image(s)" on each.
    if (group.size() < 2) return;
    hash_groups::emit("duplicates.exact_file_hash", hash, group,
                      "identical content to " + std::to_string(group.size() - 1) + " other image(s)",
                      "Review and remove redundant copies.", out);
  });
  hash_groups::sort_by_image(out);
  return out;
}

}  // namespace kestrova::validator::rules::duplicates
