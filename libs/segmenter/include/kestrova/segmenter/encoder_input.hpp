#pragma once
// The encoder's input tensor of an image, built without the resized image in between.

#include <cstdint>
#include <vector>

#include "kestrova/segmenter/preprocess.hpp"

namespace kestrova::segmenter::engine {

// The planar input of any image: resized to side x side (a copy at that size) and mapped, the
// resize's rows split over up to `threads` threads. The same values as planar_input of
// resize_triangle.
std::vector<float> encoder_input(const RgbImage& image, std::uint32_t side, const ValueTable& table,
                                 std::uint32_t threads);

}  // namespace kestrova::segmenter::engine
