#pragma once
// Internal: the path list of a group's evidence, capped so that large groups stay small.

#include <string>
#include <vector>

#include "kestrova/platform/json.hpp"
#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::paths {

// Adds `key` with at most kMaxListedPaths of `paths` (in their order) to `evidence`, and
// "omittedPaths" with the number left out when there were more.
template <class Range, class Path>
void add_listed(platform::json::Value& evidence, std::string_view key, const Range& members, Path&& path_of) {
  platform::json::Value list = platform::json::Value::array();
  std::size_t count = 0;
  for (const auto& member : members) {
    if (count < kMaxListedPaths) list.push_back(path_of(member));
    ++count;
  }
  if (count > kMaxListedPaths) evidence["omittedPaths"] = static_cast<std::uint64_t>(count - kMaxListedPaths);
  evidence[std::string(key)] = std::move(list);
}

}  // namespace kestrova::validator::paths
