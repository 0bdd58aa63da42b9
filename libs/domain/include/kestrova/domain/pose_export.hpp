#pragma once
// What a YOLO pose export is told about object boxes it has to build around
// keypoints.

#include "kestrova/platform/json_record.hpp"

namespace kestrova::domain::pose_export {

// The smallest object box, in pixels, grown around the keypoints of an
// annotation that has no stored or recoverable box. Usable only when both
// numbers are finite and greater than 0.
struct PoseBoxSettings {
  double min_width_px = 0.0;
  double min_height_px = 0.0;
  friend bool operator==(const PoseBoxSettings &,
                         const PoseBoxSettings &) = default;
};

} // namespace kestrova::domain::pose_export

namespace kestrova::platform::json {

template <> struct Record<domain::pose_export::PoseBoxSettings> {
  using T = domain::pose_export::PoseBoxSettings;
  static constexpr std::string_view name = "PoseBoxSettings";
  static constexpr bool accept_array = true;
  static constexpr auto fields =
      std::tuple{field("minWidthPx", &T::min_width_px),
                 field("minHeightPx", &T::min_height_px)};
};

} // namespace kestrova::platform::json
