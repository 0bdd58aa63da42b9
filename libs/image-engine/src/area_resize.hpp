#pragma once
// Area-averaging resize of 8-bit interleaved pixels, fed one source row at a time: each output
// pixel is the mean of the source area under its cell; along an enlarged axis the two nearest
// source pixels are interpolated. Memory is the output plus one row.

#include <cstdint>
#include <vector>

namespace kestrova::image_engine::detail {

class AreaResizer {
 public:
  AreaResizer(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height,
              int channels);

  // Source row `y` (src_width × channels bytes); rows may come in any order, each once.
  void add_row(std::uint32_t y, const std::uint8_t* row);

  // The dst_width × dst_height × channels result, rounded and clamped.
  std::vector<std::uint8_t> finish() const;

 private:
  struct Tap {
    std::uint32_t index;
    float weight;
  };
  // taps[i] lists the source indexes of output i (horizontal) or the outputs of source row i
  // (vertical), flattened with `starts`.
  struct Taps {
    std::vector<std::uint32_t> starts;
    std::vector<Tap> taps;
  };
  static Taps output_taps(std::uint32_t src, std::uint32_t dst);
  static Taps by_source(const Taps& out_taps, std::uint32_t src);

  std::uint32_t dst_width_, dst_height_;
  int channels_;
  Taps horizontal_;  // per output column
  Taps vertical_;    // per source row
  std::vector<float> row_;
  std::vector<float> sums_;
};

}  // namespace kestrova::image_engine::detail
