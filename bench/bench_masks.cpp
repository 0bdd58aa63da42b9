// Mask outlines and brush strokes at image sizes. The baseline is one pass over a dense
// byte raster of the same canvas, measured in the same run.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "bench_support.hpp"
#include "kestrova/image_engine/mask.hpp"
#include "kestrova/image_engine/outline.hpp"

namespace {

using kestrova::image_engine::conversions::kOutlineTolerance;
using kestrova::image_engine::conversions::mask_to_polygons;
using kestrova::image_engine::mask::MaskTiles;
using kestrova::image_engine::mask::MaskValue;

struct Sizes {
  std::uint32_t width, height;
  int stroke_points;
  double brush_radius;
};

Sizes sizes() {
  if (kestrova::bench::small_run()) return {400, 300, 100, 20};
  return {4000, 3000, 1000, 50};
}

// Blobs of varying size on a grid, some merged into chains, with a hole in every third.
MaskTiles many_components(const Sizes& s) {
  MaskTiles m(s.width, s.height);
  int n = 0;
  for (std::uint32_t y = 20; y + 20 < s.height; y += 30) {
    for (std::uint32_t x = 20; x + 20 < s.width; x += 30, ++n) {
      const double r = 4 + (n * 7) % 11;
      m.stamp_circle(MaskValue::Set, x, y, r);
      if (n % 3 == 0) m.stamp_circle(MaskValue::Clear, x, y, r / 3);
      if (n % 5 == 0) m.fill_row(static_cast<std::int32_t>(y), static_cast<std::int32_t>(x),
                                 static_cast<std::int32_t>(x + 30), MaskValue::Set);
    }
  }
  return m;
}

void BM_Baseline_DenseScan(benchmark::State& state) {
  const Sizes s = sizes();
  std::vector<std::uint8_t> raster(std::size_t{s.width} * s.height);
  for (std::size_t i = 0; i < raster.size(); i += 7) raster[i] = 255;
  for (auto _ : state) {
    std::size_t count = 0;
    for (auto b : raster) count += b != 0;
    benchmark::DoNotOptimize(count);
  }
  state.counters["pixels"] = static_cast<double>(raster.size());
}
BENCHMARK(BM_Baseline_DenseScan)->Unit(benchmark::kMillisecond);

void BM_OutlineManyComponents(benchmark::State& state) {
  const Sizes s = sizes();
  const MaskTiles mask = many_components(s);
  std::size_t rings = 0;
  for (auto _ : state) {
    auto out = mask_to_polygons(mask, kOutlineTolerance);
    rings = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["components"] = static_cast<double>(rings);
  state.counters["set_pixels"] = static_cast<double>(mask.pixel_count());
}
BENCHMARK(BM_OutlineManyComponents)->Unit(benchmark::kMillisecond);

void BM_BrushStroke(benchmark::State& state) {
  const Sizes s = sizes();
  // A wavy stroke across the canvas, stamps a few pixels apart as a brush drag gives them.
  std::vector<std::pair<double, double>> points;
  for (int i = 0; i < s.stroke_points; ++i) {
    const double t = static_cast<double>(i) / s.stroke_points;
    points.push_back({s.width * (0.05 + 0.9 * t), s.height * (0.5 + 0.3 * std::sin(t * 12.0))});
  }
  for (auto _ : state) {
    MaskTiles m(s.width, s.height);
    for (auto [x, y] : points) m.stamp_circle(MaskValue::Set, x, y, s.brush_radius);
    benchmark::DoNotOptimize(m.pixel_count());
  }
  state.counters["stamps"] = s.stroke_points;
}
BENCHMARK(BM_BrushStroke)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
