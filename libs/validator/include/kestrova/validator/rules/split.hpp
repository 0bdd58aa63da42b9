#pragma once
// How the images divide into train, validation and test.

#include <vector>

#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::rules::split {

std::vector<Finding> check(const ValidationInput& input);

}  // namespace kestrova::validator::rules::split
