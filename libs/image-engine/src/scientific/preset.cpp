/*
 * Turns a channel view preset into compact JSON text and back through the platform JSON helpers,
 * returning parse errors as values.
 */
#include "kestrova/image_engine/scientific/preset.hpp"

namespace kestrova::image_engine::scientific {

std::string write_channel_view_preset(const ChannelViewPreset& preset) {
  return platform::json::to_compact(preset);
}

std::expected<ChannelViewPreset, platform::json::Error> read_channel_view_preset(std::string_view text) {
  return platform::json::from_text<ChannelViewPreset>(text);
}

}  // namespace kestrova::image_engine::scientific
