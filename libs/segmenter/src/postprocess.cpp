#include "kestrova/segmenter/postprocess.hpp"

#include <algorithm>
#include <cmath>

namespace kestrova::segmenter::postprocess {
namespace {

struct Sample {
  std::uint32_t i0 = 0;
  std::uint32_t i1 = 0;
  float f = 0.0f;
};

// Where raster index r falls in the plane: (r + 0.5) ÷ scale at 64 bits, narrowed, then the
// image-to-plane mapping in 32-bit float.
Sample sample(std::uint32_t r, double scale, float scaled, std::uint32_t image, std::uint32_t plane,
              std::uint32_t side) {
  const auto t = static_cast<float>((static_cast<double>(r) + 0.5) / scale);
  float s = t * scaled / static_cast<float>(image) * (static_cast<float>(plane) / static_cast<float>(side)) - 0.5f;
  s = std::clamp(s, 0.0f, static_cast<float>(plane - 1));
  Sample out;
  out.i0 = static_cast<std::uint32_t>(std::floor(s));
  out.i1 = std::min(out.i0 + 1, plane - 1);
  out.f = s - static_cast<float>(out.i0);
  return out;
}

}  // namespace

image_engine::mask::MaskTiles logits_to_mask(const MaskLogits& mask, const engine::Embeddings& g, double scale,
                                             std::uint32_t raster_width, std::uint32_t raster_height) {
  using image_engine::mask::MaskValue;
  image_engine::mask::MaskTiles out(raster_width, raster_height);
  const std::uint32_t lw = mask.width, lh = mask.height;
  if (lw == 0 || lh == 0 || mask.logits.size() < std::size_t{lw} * lh || g.image_width == 0 || g.image_height == 0 ||
      g.input_side == 0)
    return out;
  std::vector<Sample> xs(raster_width);
  for (std::uint32_t x = 0; x < raster_width; ++x)
    xs[x] = sample(x, scale, g.scaled_width, g.image_width, lw, g.input_side);
  const float* L = mask.logits.data();
  for (std::uint32_t y = 0; y < raster_height; ++y) {
    const Sample sy = sample(y, scale, g.scaled_height, g.image_height, lh, g.input_side);
    const float* r0 = L + std::size_t{sy.i0} * lw;
    const float* r1 = L + std::size_t{sy.i1} * lw;
    std::int64_t run = -1;
    for (std::uint32_t x = 0; x <= raster_width; ++x) {
      bool set = false;
      if (x < raster_width) {
        const Sample& sx = xs[x];
        const float top = r0[sx.i0] + sx.f * (r0[sx.i1] - r0[sx.i0]);
        const float bottom = r1[sx.i0] + sx.f * (r1[sx.i1] - r1[sx.i0]);
        set = top + sy.f * (bottom - top) > 0.0f;
      }
      if (set && run < 0) run = x;
      if (!set && run >= 0) {
        out.fill_row(static_cast<std::int32_t>(y), static_cast<std::int32_t>(run), static_cast<std::int32_t>(x) - 1,
                     MaskValue::Set);
        run = -1;
      }
    }
  }
  return out;
}

}  // namespace kestrova::segmenter::postprocess
