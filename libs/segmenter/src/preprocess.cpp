#include "kestrova/segmenter/preprocess.hpp"
#include "kestrova/segmenter/encoder_input.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kestrova/platform/huge_pages.hpp"
#include "kestrova/platform/parallel.hpp"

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

// Limited to 0..255 and rounded to the nearest integer, halves up: for a value in that range
// the same as std::round, without a library call for each of the 3 × S × S samples.
std::uint8_t to_byte(float v) {
  v = std::min(std::max(v, 0.0f), 255.0f);  // std::clamp's answer, NaN included, without branches
  const auto whole = static_cast<std::uint32_t>(v);
  return static_cast<std::uint8_t>(whole + static_cast<std::uint32_t>(v - static_cast<float>(whole) >= 0.5f));
}

// The compiler's vector types: the same single-precision operations as one value at a time,
// in the same order, over 16 or 4 lanes.
using Floats16 = float __attribute__((vector_size(64)));
using Ints16 = std::int32_t __attribute__((vector_size(64)));
using Shorts16 = std::int16_t __attribute__((vector_size(32)));
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
using Floats4 = float __attribute__((vector_size(16)));

// One output row of the vertical pass: for each sample, 0 plus each source row's sample times
// its weight, in the order of the rows.
void blend_rows(const std::vector<const std::uint8_t*>& sources, const std::vector<float>& weights, std::size_t n,
                float* out) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Floats16 acc = {};
    for (std::size_t k = 0; k < sources.size(); ++k) {
      Bytes16 bytes;
      std::memcpy(&bytes, sources[k] + i, sizeof bytes);
      // Widened a step at a time, which the compiler turns into vector unpacking; every value
      // is exact at each step.
      const Ints16 wide = __builtin_convertvector(__builtin_convertvector(bytes, Shorts16), Ints16);
      acc += __builtin_convertvector(wide, Floats16) * weights[k];
    }
    std::memcpy(out + i, &acc, sizeof acc);
  }
  for (; i < n; ++i) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < sources.size(); ++k) acc += static_cast<float>(sources[k][i]) * weights[k];
    out[i] = acc;
  }
}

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

namespace {

// Resize rows first to end of a width x height output: each row's vertical blend, then its
// horizontal pass, handed to `emit` as 3 x width bytes. Rows depend on the source alone, so any
// split of them over threads gives the same bytes.
class TriangleRows {
 public:
  TriangleRows(const RgbImage& image, std::uint32_t width, std::uint32_t height)
      : image_(image), width_(width), rows_(pass_weights(image.height, height)), cols_(pass_weights(image.width, width)) {}

  template <class Emit>
  void run(std::uint32_t first, std::uint32_t end, Emit&& emit) const {
    const std::size_t stride = std::size_t{image_.width} * 3;
    // One spare value, so that the last pixel too reads as four floats.
    std::vector<float> blended(stride + 1, 0.0f);
    std::vector<std::uint8_t> row(std::size_t{width_} * 3);
    std::vector<const std::uint8_t*> sources;
    for (std::uint32_t oy = first; oy < end; ++oy) {
      const Weights& wy = rows_[oy];
      sources.clear();
      for (std::size_t k = 0; k < wy.w.size(); ++k) sources.push_back(image_.pixels.data() + (wy.first + k) * stride);
      blend_rows(sources, wy.w, stride, blended.data());
      for (std::uint32_t ox = 0; ox < width_; ++ox) {
        const Weights& wx = cols_[ox];
        // Red, green and blue in the first three lanes; the fourth is the next pixel's red.
        Floats4 acc = {0.0f, 0.0f, 0.0f, 0.0f};
        for (std::size_t k = 0; k < wx.w.size(); ++k) {
          Floats4 pixel;
          std::memcpy(&pixel, blended.data() + (wx.first + k) * 3, sizeof pixel);
          acc += pixel * wx.w[k];
        }
        row[ox * 3] = to_byte(acc[0]);
        row[ox * 3 + 1] = to_byte(acc[1]);
        row[ox * 3 + 2] = to_byte(acc[2]);
      }
      emit(oy, row.data());
    }
  }

 private:
  const RgbImage& image_;
  std::uint32_t width_;
  std::vector<Weights> rows_;
  std::vector<Weights> cols_;
};

}  // namespace

RgbImage resize_triangle(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  if (image.width == width && image.height == height) return image;
  RgbImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return out;
  const std::size_t row_bytes = std::size_t{width} * 3;
  TriangleRows(image, width, height).run(0, height, [&](std::uint32_t oy, const std::uint8_t* row) {
    std::memcpy(out.pixels.data() + oy * row_bytes, row, row_bytes);
  });
  return out;
}

std::vector<float> planar_input(const RgbImage& square, const ValueTable& table) {
  const std::size_t plane = std::size_t{square.width} * square.height;
  std::vector<float> out;
  platform::memory::reserve_huge(out, plane * 3);
  out.resize(plane * 3, 0.0f);
  const std::uint8_t* px = square.pixels.data();
  for (std::size_t i = 0; i < plane; ++i) {
    out[i] = table[px[i * 3]];
    out[plane + i] = table[256 + px[i * 3 + 1]];
    out[2 * plane + i] = table[512 + px[i * 3 + 2]];
  }
  return out;
}

std::vector<float> encoder_input(const RgbImage& image, std::uint32_t side, const ValueTable& table,
                                 std::uint32_t threads) {
  if (image.width == side && image.height == side) return planar_input(image, table);
  const std::size_t plane = std::size_t{side} * side;
  std::vector<float> out;
  platform::memory::reserve_huge(out, plane * 3);
  out.resize(plane * 3, 0.0f);
  if (image.width == 0 || image.height == 0 || side == 0) {
    // The resize of nothing is black.
    for (std::size_t i = 0; i < plane; ++i) {
      out[i] = table[0];
      out[plane + i] = table[256];
      out[2 * plane + i] = table[512];
    }
    return out;
  }
  const TriangleRows rows(image, side, side);
  const std::size_t parts = std::max<std::uint32_t>(threads, 1);
  const std::size_t rows_a_part = (side + parts - 1) / parts;
  platform::parallel::run_in_parts(side, rows_a_part, parts, [&](std::size_t first, std::size_t end) {
    const auto from = static_cast<std::uint32_t>(first), to = static_cast<std::uint32_t>(end);
    rows.run(from, to, [&](std::uint32_t oy, const std::uint8_t* row) {
      float* red = out.data() + std::size_t{oy} * side;
      for (std::uint32_t x = 0; x < side; ++x) {
        red[x] = table[row[x * 3]];
        red[plane + x] = table[256 + row[x * 3 + 1]];
        red[2 * plane + x] = table[512 + row[x * 3 + 2]];
      }
    });
  });
  return out;
}

}  // namespace kestrova::segmenter::engine
