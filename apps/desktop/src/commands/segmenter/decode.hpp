#pragma once
// An image file as the encoder takes it: 8-bit RGB at its stored size and orientation.

#include <expected>
#include <filesystem>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/segmenter/preprocess.hpp"

namespace kestrova::desktop::commands::segmenter {

inline constexpr std::string_view kFormatUnsupportedCode = "segmenter.format_unsupported";
inline constexpr std::string_view kFormatUnsupportedMessage =
    "Smart Select needs native RGB pixels, which scientific rasters (TIFF, OME-TIFF, GeoTIFF, DICOM) do not provide";
inline constexpr std::string_view kImageDecodeFailedCode = "segmenter.image_decode_failed";
inline constexpr std::string_view kUnknownFormatMessage = "the image format of {} is not supported";

// The decoder is chosen by the extension alone; a scientific raster is refused unopened; grey is
// copied into all three channels, alpha dropped unblended; a JPEG read only in part fails.
std::expected<kestrova::segmenter::engine::RgbImage, domain::ErrorEnvelope> decode_for_segmenter(
    const std::filesystem::path& path);

}  // namespace kestrova::desktop::commands::segmenter
