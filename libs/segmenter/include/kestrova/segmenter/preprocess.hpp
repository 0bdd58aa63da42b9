#pragma once
// What each model family's encoder is given: the square side, the 8-bit-to-float table, the
// input and output names, and the triangle resize that stretches an image to the square.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kestrova/segmenter/registry.hpp"

namespace kestrova::segmenter::engine {

// 8-bit RGB, rows top to bottom, three bytes a pixel.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

struct FamilyEncoder {
  std::uint32_t side;
  std::string_view input;
  std::span<const std::string_view> outputs;
};

FamilyEncoder family_encoder(registry::ModelFamily family);
std::uint32_t input_side(registry::ModelFamily family);

// Entry [c * 256 + v]: the family's value for sample v of channel c, in 32-bit float.
using ValueTable = std::array<float, 3 * 256>;
ValueTable value_table(registry::ModelFamily family);

// Triangle filter, vertical pass first into 32-bit floats, then horizontal; each output row is
// blended and finished before the next, so one row of floats is held. The same size is a copy.
RgbImage resize_triangle(const RgbImage& image, std::uint32_t width, std::uint32_t height);

// The planar [1, 3, S, S] input of an S × S image, mapped through the table.
std::vector<float> planar_input(const RgbImage& square, const ValueTable& table);

}  // namespace kestrova::segmenter::engine
