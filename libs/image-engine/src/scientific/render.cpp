#include "kestrova/image_engine/scientific/render.hpp"

#include "kestrova/image_engine/scientific/inspection.hpp"

namespace kestrova::image_engine::scientific {

// Stand-in until decoding lands.
std::expected<RenderedTile, ImageEngineError> render_display_tile(const std::filesystem::path& path,
                                                                  const ChannelViewPreset&, std::uint32_t,
                                                                  std::uint32_t, std::uint32_t) {
  return std::unexpected(tiff_error(path, "raster inspection is not available"));
}

}  // namespace kestrova::image_engine::scientific
