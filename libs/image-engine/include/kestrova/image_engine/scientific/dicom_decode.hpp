#pragma once
// DICOM pixel data to 32-bit floats: one frame, monochrome values rescaled, no window applied.

#include <expected>
#include <filesystem>
#include <memory>

#include "kestrova/image_engine/error.hpp"
#include "kestrova/image_engine/scientific/decoded_raster.hpp"

namespace kestrova::image_engine::scientific {

inline constexpr std::uint64_t kAdmissionSamples = std::uint64_t{1} << 27;  // 512 MiB of floats

// The header is read and admitted before the pixel data is read at all.
std::expected<std::shared_ptr<DecodedRaster>, ImageEngineError> decode_dicom(const std::filesystem::path& path);

}  // namespace kestrova::image_engine::scientific
