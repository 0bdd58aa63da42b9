#pragma once
// Keypoint annotations against the keypoint schema and their image.

#include <vector>

#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::rules::pose {

std::vector<Finding> check(const ValidationInput& input);

}  // namespace kestrova::validator::rules::pose
