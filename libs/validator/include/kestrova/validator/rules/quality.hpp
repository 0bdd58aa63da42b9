#pragma once
// The dataset as a whole: empty images, unused and rare classes, unusual sizes, small and strip-shaped images.

#include <vector>

#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::rules::quality {

std::vector<Finding> check(const ValidationInput& input);

// Annotations far larger or smaller than the median of their class, by share of the image.
std::vector<Finding> size_outliers(const ValidationInput& input);

}  // namespace kestrova::validator::rules::quality
