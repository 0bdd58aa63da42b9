#pragma once
// Annotations that hang loose from their images, repeated annotation ids, unresolved conflicts.

#include <vector>

#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::rules::integrity {

// The image ids keying the annotations, ascending.
std::vector<domain::ImageId> keys_in_order(const AnnotationsByImage& annotations);

std::vector<Finding> check(const ValidationInput& input);

}  // namespace kestrova::validator::rules::integrity
