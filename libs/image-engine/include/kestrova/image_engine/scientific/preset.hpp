#pragma once
// How raster channels become display colours: one channel as grey, or three as red, green and
// blue, each with optional contrast windows. Its compact JSON is part of a display tile's key.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "kestrova/domain/channel_preset.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::image_engine::scientific {

using domain::ChannelLevels;

struct ChannelViewPreset {
  // The same records as the channel review preset a project remembers.
  using Single = domain::SingleChannelPreset;
  using Composite = domain::CompositeChannelPreset;
  std::variant<Single, Composite> kind;
  friend bool operator==(const ChannelViewPreset&, const ChannelViewPreset&) = default;
};

// {"mode":"single","channel":c,"levels":[]} or the composite form; never fails for a preset read
// by `read_channel_view_preset`.
std::string write_channel_view_preset(const ChannelViewPreset& preset);

std::expected<ChannelViewPreset, platform::json::Error> read_channel_view_preset(std::string_view text);

}  // namespace kestrova::image_engine::scientific

namespace kestrova::platform::json {

template <>
struct Tagged<image_engine::scientific::ChannelViewPreset> {
  static constexpr std::string_view name = "ChannelViewPreset";
  static constexpr std::string_view tag = "mode";
  static constexpr std::string_view tags[] = {"single", "composite"};
  static constexpr std::string_view variant_names[] = {"Single", "Composite"};
  static constexpr auto member = &image_engine::scientific::ChannelViewPreset::kind;
};

}  // namespace kestrova::platform::json
