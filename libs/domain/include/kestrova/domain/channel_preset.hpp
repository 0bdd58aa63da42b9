#pragma once
// How the channels of a multi-channel image are shown: which channels, and the display window of
// each. A project remembers one (its settings); a display tile is drawn for one.

#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "kestrova/platform/json_record.hpp"

namespace kestrova::domain::channel_preset {

// The display window of one channel: the sample quantiles shown darkest and brightest.
struct ChannelLevels {
  std::uint16_t channel = 0;
  float low_quantile = 0.0F;
  float high_quantile = 0.0F;
  friend bool operator==(const ChannelLevels&, const ChannelLevels&) = default;
};

// The three kinds of channel display: one channel as grey, three as red, green and blue, or all
// side by side.
struct SingleChannelPreset {
  std::uint16_t channel = 0;
  std::vector<ChannelLevels> levels;
  friend bool operator==(const SingleChannelPreset&, const SingleChannelPreset&) = default;
};
struct CompositeChannelPreset {
  std::uint16_t red = 0;
  std::uint16_t green = 0;
  std::uint16_t blue = 0;
  std::vector<ChannelLevels> levels;
  friend bool operator==(const CompositeChannelPreset&, const CompositeChannelPreset&) = default;
};
struct GridChannelPreset {
  std::vector<ChannelLevels> levels;
  friend bool operator==(const GridChannelPreset&, const GridChannelPreset&) = default;
};

// Told apart by "mode".
struct ChannelReviewPreset {
  using Single = SingleChannelPreset;
  using Composite = CompositeChannelPreset;
  using Grid = GridChannelPreset;
  std::variant<Single, Composite, Grid> kind;
  friend bool operator==(const ChannelReviewPreset&, const ChannelReviewPreset&) = default;
};

}  // namespace kestrova::domain::channel_preset

namespace kestrova::domain {
using channel_preset::ChannelLevels;
using channel_preset::ChannelReviewPreset;
using channel_preset::CompositeChannelPreset;
using channel_preset::GridChannelPreset;
using channel_preset::SingleChannelPreset;
}  // namespace kestrova::domain

namespace kestrova::platform::json {

template <>
struct Record<domain::ChannelLevels> {
  using L = domain::ChannelLevels;
  static constexpr std::string_view name = "ChannelLevels";
  static constexpr auto fields = std::tuple{field("channel", &L::channel), field("lowQuantile", &L::low_quantile),
                                            field("highQuantile", &L::high_quantile)};
};

template <>
struct Record<domain::SingleChannelPreset> {
  using P = domain::SingleChannelPreset;
  static constexpr std::string_view name = "Single";
  static constexpr auto fields = std::tuple{field("channel", &P::channel), field("levels", &P::levels).with_default()};
};

template <>
struct Record<domain::CompositeChannelPreset> {
  using P = domain::CompositeChannelPreset;
  static constexpr std::string_view name = "Composite";
  static constexpr auto fields = std::tuple{field("red", &P::red), field("green", &P::green),
                                            field("blue", &P::blue), field("levels", &P::levels).with_default()};
};

template <>
struct Record<domain::GridChannelPreset> {
  using P = domain::GridChannelPreset;
  static constexpr std::string_view name = "Grid";
  static constexpr auto fields = std::tuple{field("levels", &P::levels).with_default()};
};

template <>
struct Tagged<domain::ChannelReviewPreset> {
  static constexpr std::string_view name = "ChannelReviewPreset";
  static constexpr std::string_view tag = "mode";
  static constexpr std::string_view tags[] = {"single", "composite", "grid"};
  static constexpr auto member = &domain::ChannelReviewPreset::kind;
};

}  // namespace kestrova::platform::json
