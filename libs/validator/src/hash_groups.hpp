#pragma once
// Internal: images grouped by the content hash of their file, and the findings of such groups.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::hash_groups {

// (content hash, image) of the images to group, images pointing into one list.
using Keyed = std::vector<std::pair<std::string_view, const domain::ImageRecord*>>;

// Calls `visit` (hash, members) for each group of equal hash, members in image-list order.
template <class Visit>
void for_each_group(Keyed& keyed, Visit&& visit) {
  std::sort(keyed.begin(), keyed.end());
  std::vector<const domain::ImageRecord*> members;
  for (std::size_t start = 0; start < keyed.size();) {
    std::size_t end = start + 1;
    while (end < keyed.size() && keyed[end].first == keyed[start].first) ++end;
    members.clear();
    for (std::size_t i = start; i < end; ++i) members.push_back(keyed[i].second);
    visit(keyed[start].first, members);
    start = end;
  }
}

// One finding per member of `group`, all sharing one evidence value ("contentHash", "paths",
// and "omittedPaths" for large groups).
void emit(std::string_view rule, std::string_view hash, const std::vector<const domain::ImageRecord*>& group,
          const std::string& message, std::string_view advice, std::vector<Finding>& out);

// Stable, by image id.
void sort_by_image(std::vector<Finding>& findings);

}  // namespace kestrova::validator::hash_groups
