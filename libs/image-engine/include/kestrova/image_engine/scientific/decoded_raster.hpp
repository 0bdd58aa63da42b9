#pragma once
// A scientific raster decoded to 32-bit floats, interleaved by pixel, with the display levels
// the renderer found for its channels.

#include <compare>
#include <cstdint>
#include <map>
#include <vector>

#include "kestrova/image_engine/scientific/breakable_lock.hpp"
#include "kestrova/image_engine/scientific/inspection.hpp"

namespace kestrova::image_engine::scientific {

// (channel, bit pattern of the low quantile, bit pattern of the high quantile).
struct LevelKey {
  std::uint64_t channel = 0;
  std::uint32_t low_bits = 0;
  std::uint32_t high_bits = 0;
  friend auto operator<=>(const LevelKey&, const LevelKey&) = default;
};

struct LevelWindow {
  float lo = 0.0F;
  float hi = 1.0F;
  friend bool operator==(const LevelWindow&, const LevelWindow&) = default;
};

using LevelCache = std::map<LevelKey, LevelWindow>;

class DecodedRaster {
 public:
  // The sample count (width × height × channels) is the caller's to guarantee.
  DecodedRaster(RasterMetadata metadata, std::vector<float> samples)
      : metadata(std::move(metadata)), samples(std::move(samples)) {}

  std::size_t channel_count() const { return metadata.channels.size(); }

  const RasterMetadata metadata;
  const std::vector<float> samples;
  // Only the renderer fills it; shared by every caller of this raster.
  mutable BreakableLock<LevelCache> level_cache;
};

}  // namespace kestrova::image_engine::scientific
