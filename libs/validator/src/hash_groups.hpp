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

// Every image of the input with a content hash, sorted by hash, ties in image-list order: one
// sort for every rule that groups them.
Keyed sorted_by_hash(const ValidationInput& input);

// Calls `visit` (hash, members) for each group of equal hash in `sorted` with at least one
// member that `keep` accepts, the members it accepts in image-list order.
template <class Keep, class Visit>
void for_each_group(const Keyed& sorted, Keep&& keep, Visit&& visit) {
  std::vector<const domain::ImageRecord*> members;
  for (std::size_t start = 0; start < sorted.size();) {
    std::size_t end = start + 1;
    while (end < sorted.size() && sorted[end].first == sorted[start].first) ++end;
    members.clear();
    for (std::size_t i = start; i < end; ++i)
      if (keep(*sorted[i].second)) members.push_back(sorted[i].second);
    if (!members.empty()) visit(sorted[start].first, members);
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

namespace kestrova::validator::rules {
namespace duplicates {
std::vector<Finding> check_sorted(const ValidationInput& input, const hash_groups::Keyed& sorted);
}
namespace leakage {
std::vector<Finding> check_sorted(const hash_groups::Keyed& sorted);
}
}  // namespace kestrova::validator::rules
