#pragma once
// Images whose files have identical content.

#include <vector>

#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::rules::duplicates {

std::vector<Finding> check(const ValidationInput& input);

}  // namespace kestrova::validator::rules::duplicates
