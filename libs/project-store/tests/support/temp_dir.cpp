/*
 * Lists the names directly inside a folder, sorted because directory_iterator promises no order
 * and the tests compare whole lists.
 */
#include "support/temp_dir.hpp"

#include <algorithm>

namespace kestrova::project_store::testing {

std::vector<std::string> list_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kestrova::project_store::testing
