#pragma once
// One PNG display tile of a scientific raster: a window of the image at a pyramid level, its
// channels stretched between levels read at quantiles of each channel's finite samples.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "kestrova/image_engine/error.hpp"
#include "kestrova/image_engine/scientific/preset.hpp"

namespace kestrova::image_engine::scientific {

struct RenderedTile {
  std::vector<unsigned char> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Tile (x, y) of level `level` (2^level source pixels per output pixel), decoded through the
// process-wide raster cache.
std::expected<RenderedTile, ImageEngineError> render_display_tile(const std::filesystem::path& path,
                                                                  const ChannelViewPreset& preset,
                                                                  std::uint32_t level, std::uint32_t x,
                                                                  std::uint32_t y);

}  // namespace kestrova::image_engine::scientific
