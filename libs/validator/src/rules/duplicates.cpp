#include "kestrova/validator/rules/duplicates.hpp"

#include "../hash_groups.hpp"

namespace kestrova::validator::rules::duplicates {

std::vector<Finding> check(const ValidationInput& input) {
  std::vector<Finding> out;
  const ContentHashes& hashes = *input.content_hashes;
  if (hashes.empty()) return out;
  const ImageIdSet& zero_byte = input.host_facts->zero_byte_images;
  hash_groups::Keyed keyed;
  keyed.reserve(input.images.size());
  for (const auto& image : input.images) {
    if (!zero_byte.empty() && zero_byte.contains(image.id)) continue;
    const auto it = hashes.find(image.id);
    if (it == hashes.end()) continue;
    keyed.emplace_back(it->second, &image);
  }
  hash_groups::for_each_group(keyed, [&](std::string_view hash, const std::vector<const domain::ImageRecord*>& group) {
    if (group.size() < 2) return;
    hash_groups::emit("duplicates.exact_file_hash", hash, group,
                      "identical content to " + std::to_string(group.size() - 1) + " other image(s)",
                      "Review and remove redundant copies.", out);
  });
  hash_groups::sort_by_image(out);
  return out;
}

}  // namespace kestrova::validator::rules::duplicates
