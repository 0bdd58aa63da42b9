#pragma once
// Image files that cannot serve (missing, unreadable, empty), shared paths, unsafe and unportable paths.

#include <vector>

#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::rules::file_integrity {

std::vector<Finding> check(const ValidationInput& input);

// Every record of every group of records with exactly the same path, in list order per group.
std::vector<Finding> duplicate_image_paths(const ValidationInput& input);

}  // namespace kestrova::validator::rules::file_integrity
