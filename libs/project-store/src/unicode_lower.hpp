#pragma once
// Internal: Unicode lower-casing of valid UTF-8 text.

#include <string>
#include <string_view>

namespace kestrova::project_store::detail {

std::string to_lower(std::string_view text);

}  // namespace kestrova::project_store::detail
