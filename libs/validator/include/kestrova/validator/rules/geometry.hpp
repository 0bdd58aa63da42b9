#pragma once
// Each box, rotated box and polygon on its own, against its image's size.

#include <vector>

#include "kestrova/validator/lib.hpp"

namespace kestrova::validator::rules::geometry {

void check_one(const domain::ImageRecord& image, const domain::AnnotationId& annotation_id,
               const domain::annotation::Annotation& annotation, const Thresholds& thresholds,
               std::vector<Finding>& out);

// check_one over every annotation filed under a listed image, images in list order.
std::vector<Finding> check(const ValidationInput& input);

}  // namespace kestrova::validator::rules::geometry
