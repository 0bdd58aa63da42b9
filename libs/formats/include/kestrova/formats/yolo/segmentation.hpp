#pragma once
// Polygon segmentation label lines: class x1 y1 … xn yn (n ≥ 3), normalised.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/geometry.hpp"
#include "kestrova/formats/yolo/line_rules.hpp"

namespace kestrova::formats::yolo::segmentation {

inline constexpr std::string_view kColumns =
    "expected class + an even number of coordinates (>= 3 points), got {} "
    "fields";

struct SegmentationLine {
  domain::ClassId class_id = 0;
  std::vector<domain::geometry::Point>
      points; // as written: no closing point added or removed
  friend bool operator==(const SegmentationLine &,
                         const SegmentationLine &) = default;
};

std::expected<SegmentationLine, std::string>
parse_segmentation_line(std::string_view line,
                        const line_rules::ClassSet &classes);

} // namespace kestrova::formats::yolo::segmentation
