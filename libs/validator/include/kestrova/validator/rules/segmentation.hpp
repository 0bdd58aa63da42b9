#pragma once
// Mask annotations: loadable, painted, and the size of their image.

#include <vector>

#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::rules::segmentation {

std::vector<Finding> check(const ValidationInput& input);

}  // namespace kestrova::validator::rules::segmentation
