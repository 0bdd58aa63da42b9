#pragma once
// Pose label lines: class, object box and K keypoints (x y v), normalised.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/geometry.hpp"
#include "kestrova/formats/yolo/line_rules.hpp"
#include "kestrova/formats/yolo/pose_box.hpp"

namespace kestrova::formats::yolo::pose {

using pose_box::load_box;
using pose_box::NormalizedBox;
using pose_box::PoseBoxLoad;

inline constexpr std::string_view kColumns =
    "expected {} columns (class + box + {} keypoints x,y,v), got {}";
inline constexpr std::string_view kKeypointX =
    "keypoint x is not a valid number: {}";
inline constexpr std::string_view kKeypointY =
    "keypoint y is not a valid number: {}";
inline constexpr std::string_view kVisibilityNotNumber =
    "keypoint visibility is not 0/1/2: {}";
inline constexpr std::string_view kVisibilityValue =
    "keypoint visibility must be 0, 1, or 2, got {}";
inline constexpr std::string_view kLabeledRange =
    "labeled keypoint {} must be finite and within 0..1";

struct PoseLine {
  domain::ClassId class_id = 0;
  std::vector<domain::geometry::Keypoint>
      keypoints; // normalised; (0, 0) when not labelled
  PoseBoxLoad box;
  friend bool operator==(const PoseLine &, const PoseLine &) = default;
};

// A bad box never fails the line: it comes back as PoseBoxLoad::Invalid with
// the keypoints.
std::expected<PoseLine, std::string>
parse_pose_line(std::string_view line, const line_rules::ClassSet &classes,
                std::uint32_t keypoint_count, double image_width,
                double image_height);

} // namespace kestrova::formats::yolo::pose
