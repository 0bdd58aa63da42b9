#pragma once
// Pairs of annotations on one image that cover almost the same area.

#include <vector>

#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::rules::suspicion {

std::vector<Finding> check(const ValidationInput& input);

}  // namespace kestrova::validator::rules::suspicion
