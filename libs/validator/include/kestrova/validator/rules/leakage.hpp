#pragma once
// Identical content in more than one of train, validation and test.

#include <vector>

#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::rules::leakage {

std::vector<Finding> check(const ValidationInput& input);

}  // namespace kestrova::validator::rules::leakage
