#pragma once
// The pixel size of an image file, read from its header without decoding pixels.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "kestrova/image_engine/error.hpp"

namespace kestrova::image_engine {

struct ImageDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageDimensions&, const ImageDimensions&) = default;
};

// The decoder is chosen by the extension alone: a PNG under a ".jpg" name fails.
std::expected<ImageDimensions, ImageEngineError> read_image_dimensions(const std::filesystem::path& path);

}  // namespace kestrova::image_engine
