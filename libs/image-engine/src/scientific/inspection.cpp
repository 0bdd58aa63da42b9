#include "kestrova/image_engine/scientific/inspection.hpp"

namespace kestrova::image_engine::scientific {

// Stand-in until the TIFF and DICOM readers land: every raster is refused.
std::expected<RasterMetadata, ImageEngineError> inspect_raster(const std::filesystem::path& path) {
  return std::unexpected(tiff_error(path, "raster inspection is not available"));
}

ImageEngineError tiff_error(const std::filesystem::path& path, std::string reason) {
  return UnsupportedScientificRaster{display_path(path), std::move(reason)};
}

}  // namespace kestrova::image_engine::scientific
