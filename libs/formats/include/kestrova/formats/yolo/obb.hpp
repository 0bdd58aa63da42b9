#pragma once
// Oriented-box label lines: class and four corners, normalised; and the corners
// as an oriented box in pixels.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "kestrova/domain/geometry.hpp"
#include "kestrova/formats/yolo/line_rules.hpp"

namespace kestrova::formats::yolo::obb {

inline constexpr std::string_view kColumns =
    "expected 9 columns (class + 4 corner points), got {}";

struct ObbLine {
  domain::ClassId class_id = 0;
  std::array<domain::geometry::Point, 4> corners{}; // in line order
  friend bool operator==(const ObbLine &, const ObbLine &) = default;
};

std::expected<ObbLine, std::string>
parse_obb_line(std::string_view line, const line_rules::ClassSet &classes);

// Centre from the mean of the corners, width from p1→p2, height from p2→p3,
// angle of p1→p2 in degrees; the domain's refusal text ("invalid geometry: …")
// otherwise.
std::expected<domain::Geometry, std::string>
corners_to_obb(const std::array<domain::geometry::Point, 4> &corners);

} // namespace kestrova::formats::yolo::obb
