#pragma once
// An image's encoder output with the geometry prompts are mapped through. Immutable once built
// and shared read-only by the caches and the decoder.

#include <cstdint>
#include <memory>
#include <vector>

#include "kestrova/platform/huge_pages.hpp"

namespace kestrova::segmenter::engine {

struct Tensor {
  // Grown without zeros: a tensor's values are written as soon as it is sized.
  using Values = std::vector<float, platform::memory::DefaultInitAllocator<float>>;
  std::vector<std::int64_t> shape;  // outermost first
  Values data;                      // row-major
};

struct Embeddings {
  std::vector<Tensor> tensors;  // in the family's output order
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  float scaled_width = 0.0f;
  float scaled_height = 0.0f;
  std::uint32_t input_side = 0;

  // Four bytes for every stored value; shapes and geometry are not counted.
  std::uint64_t byte_size() const {
    std::uint64_t n = 0;
    for (const Tensor& t : tensors) n += t.data.size();
    return n * 4;
  }
};

using SharedEmbeddings = std::shared_ptr<const Embeddings>;

}  // namespace kestrova::segmenter::engine
