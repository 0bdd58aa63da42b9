#pragma once
// Detection label lines: class cx cy w h, normalised.

#include <expected>
#include <string>
#include <string_view>

#include "kestrova/formats/yolo/line_rules.hpp"

namespace kestrova::formats::yolo::detection {

inline constexpr std::string_view kColumns =
    "expected 5 columns (class cx cy w h), got {}";
inline constexpr std::string_view kCoordinateInvalid =
    "coordinate is not a valid number: {}";

struct DetectionLine {
  domain::ClassId class_id = 0;
  double cx = 0, cy = 0, w = 0, h = 0;
  friend bool operator==(const DetectionLine &,
                         const DetectionLine &) = default;
};

// Values are returned as read: nothing is range-checked.
std::expected<DetectionLine, std::string>
parse_detection_line(std::string_view line,
                     const line_rules::ClassSet &classes);

} // namespace kestrova::formats::yolo::detection
