#pragma once
// A decoder's mask plane, and its resampling onto the working raster of an image.

#include <cstdint>
#include <vector>

#include "kestrova/image_engine/mask.hpp"
#include "kestrova/segmenter/embeddings.hpp"

namespace kestrova::segmenter::postprocess {

// Logits over the model's whole square input, row-major; above 0 is inside.
struct MaskLogits {
  std::vector<float> logits;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Bilinear resampling of the plane onto a raster of the image at `scale`, in 32-bit float, then
// the threshold (exactly 0 stays clear); runs written row by row.
image_engine::mask::MaskTiles logits_to_mask(const MaskLogits& mask, const engine::Embeddings& geometry, double scale,
                                             std::uint32_t raster_width, std::uint32_t raster_height);

}  // namespace kestrova::segmenter::postprocess
