#include "kestrova/segmenter/preprocess.hpp"

#include <algorithm>
#include <cmath>

namespace kestrova::segmenter::engine {
namespace {

using registry::ModelFamily;

constexpr std::string_view kSamOutputs[] = {"image_embeddings.0", "image_embeddings.1", "image_embeddings.2"};
constexpr std::string_view kEfficientOutputs[] = {"image_embeddings"};

struct Weights {
  std::uint32_t first = 0;
  std::vector<float> w;
};

// One pass of source length n onto m outputs: for each output its first source index and the
// normalised weights.
std::vector<Weights> pass_weights(std::uint32_t n, std::uint32_t m) {
  const float ratio = static_cast<float>(n) / static_cast<float>(m);
  const float support = std::max(1.0f, ratio);
  std::vector<Weights> out(m);
  for (std::uint32_t o = 0; o < m; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    const std::int64_t first = std::clamp<std::int64_t>(lo, 0, std::int64_t{n} - 1);
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::int64_t end = std::clamp<std::int64_t>(hi, first + 1, std::int64_t{n});
    const float at = centre - 0.5f;
    Weights& ws = out[o];
    ws.first = static_cast<std::uint32_t>(first);
    float sum = 0.0f;
    for (std::int64_t i = first; i < end; ++i) {
      const float d = std::abs((static_cast<float>(i) - at) / support);
      const float w = d < 1.0f ? 1.0f - d : 0.0f;
      ws.w.push_back(w);
      sum += w;
    }
    for (float& w : ws.w) w /= sum;
  }
  return out;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::round(std::clamp(v, 0.0f, 255.0f))); }

}  // namespace

FamilyEncoder family_encoder(ModelFamily family) {
  switch (family) {
    case ModelFamily::EfficientSam: return {1024, "batched_images", kEfficientOutputs};
    case ModelFamily::Sam3: return {1008, "pixel_values", kSamOutputs};
    case ModelFamily::Sam2: break;
  }
  return {1024, "pixel_values", kSamOutputs};
}

std::uint32_t input_side(ModelFamily family) { return family_encoder(family).side; }

ValueTable value_table(ModelFamily family) {
  static constexpr float kMean[] = {0.485f, 0.456f, 0.406f};
  static constexpr float kStd[] = {0.229f, 0.224f, 0.225f};
  ValueTable table{};
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v) {
      const float unit = static_cast<float>(v) / 255.0f;
      float value = unit;
      if (family == ModelFamily::Sam2) value = (unit - kMean[c]) / kStd[c];
      if (family == ModelFamily::Sam3) value = (unit - 0.5f) / 0.5f;
      table[static_cast<std::size_t>(c * 256 + v)] = value;
    }
  }
  return table;
}

RgbImage resize_triangle(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  if (image.width == width && image.height == height) return image;
  RgbImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return out;
  const std::vector<Weights> rows = pass_weights(image.height, height);
  const std::vector<Weights> cols = pass_weights(image.width, width);
  const std::size_t stride = std::size_t{image.width} * 3;
  std::vector<float> blended(stride);
  for (std::uint32_t oy = 0; oy < height; ++oy) {
    const Weights& wy = rows[oy];
    std::fill(blended.begin(), blended.end(), 0.0f);
    for (std::size_t k = 0; k < wy.w.size(); ++k) {
      const std::uint8_t* src = image.pixels.data() + (wy.first + k) * stride;
      const float w = wy.w[k];
      for (std::size_t i = 0; i < stride; ++i) blended[i] += static_cast<float>(src[i]) * w;
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{oy} * width * 3;
    for (std::uint32_t ox = 0; ox < width; ++ox) {
      const Weights& wx = cols[ox];
      float r = 0.0f, g = 0.0f, b = 0.0f;
      for (std::size_t k = 0; k < wx.w.size(); ++k) {
        const float* p = blended.data() + (wx.first + k) * 3;
        r += p[0] * wx.w[k];
        g += p[1] * wx.w[k];
        b += p[2] * wx.w[k];
      }
      dst[ox * 3] = to_byte(r);
      dst[ox * 3 + 1] = to_byte(g);
      dst[ox * 3 + 2] = to_byte(b);
    }
  }
  return out;
}

std::vector<float> planar_input(const RgbImage& square, const ValueTable& table) {
  const std::size_t plane = std::size_t{square.width} * square.height;
  std::vector<float> out(plane * 3, 0.0f);
  const std::uint8_t* px = square.pixels.data();
  for (std::size_t i = 0; i < plane; ++i) {
    out[i] = table[px[i * 3]];
    out[plane + i] = table[256 + px[i * 3 + 1]];
    out[2 * plane + i] = table[512 + px[i * 3 + 2]];
  }
  return out;
}

}  // namespace kestrova::segmenter::engine
