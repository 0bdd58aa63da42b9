#pragma once
// The longest class name kept: a longer one, from any file, is refused as a bad entry.

#include <cstddef>
#include <string_view>

namespace kestrova::domain::project {

inline constexpr std::size_t kMaxClassNameBytes = 1024;
inline constexpr std::string_view kClassNameTooLong = "class name is longer than 1024 bytes";

}  // namespace kestrova::domain::project
