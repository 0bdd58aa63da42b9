#pragma once
// Internal: images grouped by the content hash of their file, and the findings of such groups.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::hash_groups {

// Each group's members in image-list order; the map's own order is not defined.
using Groups = std::unordered_map<std::string_view, std::vector<const domain::ImageRecord*>>;

// One finding per member of `group`, all sharing one evidence value ("contentHash", "paths",
// and "omittedPaths" for large groups).
void emit(std::string_view rule, std::string_view hash, const std::vector<const domain::ImageRecord*>& group,
          const std::string& message, std::string_view advice, std::vector<Finding>& out);

// Stable, by image id.
void sort_by_image(std::vector<Finding>& findings);

}  // namespace kestrova::validator::hash_groups
