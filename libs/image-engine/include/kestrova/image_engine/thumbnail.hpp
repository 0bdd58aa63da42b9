#pragma once
// The small preview of an image file: a JPEG of at most 256 × 256 pixels for a JPEG or PNG
// file, the display tile of the coarsest fitting level as PNG for a scientific raster. Keeps no
// state: the bytes depend on the file's content alone.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "kestrova/image_engine/codecs.hpp"
#include "kestrova/image_engine/error.hpp"

namespace kestrova::image_engine {

inline constexpr std::uint32_t kThumbnailBound = 256;
inline constexpr std::uint64_t kMaxDecodedBytes = codecs::kMaxDecodedBytes;
inline constexpr int kThumbnailQuality = 75;

struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ThumbnailSize&, const ThumbnailSize&) = default;
};

// Fits a positive size into 256 × 256 keeping its aspect ratio: the longer side becomes 256
// (small images are enlarged), each side rounded half away from zero and at least 1.
ThumbnailSize fit_thumbnail(std::uint32_t width, std::uint32_t height);

// The decoder is chosen by the extension alone. JPEG output is baseline, quality 75, without
// chroma subsampling; grey sources stay grey, alpha is dropped, EXIF orientation is ignored.
std::expected<std::vector<unsigned char>, ImageEngineError> render_thumbnail(const std::filesystem::path& path);

}  // namespace kestrova::image_engine
