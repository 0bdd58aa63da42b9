#pragma once
// One label line of a YOLO dataset turned into an annotation in pixels, or the remark that says
// why it was not.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/formats/diagnostics.hpp"
#include "kestrova/formats/yolo/line_rules.hpp"
#include "kestrova/formats/yolo/obb_corners.hpp"

namespace kestrova::formats::import {

enum class YoloDialect : std::uint8_t { Detection, Segmentation, Obb, Pose };

inline constexpr std::string_view kDegenerateBoxMessage = "degenerate box geometry: {}";
inline constexpr std::string_view kInvalidPolygonMessage = "invalid polygon: {}";
// Half a pixel: how far a pose object box may overshoot the image edge and still be snapped.
inline constexpr double kPoseSnapTolerancePx = 0.5;

struct LineContext {
  const formats::yolo::line_rules::ClassSet& class_ids;
  double width = 0.0;  // the image's, in pixels
  double height = 0.0;
  std::uint32_t keypoint_count = 0;  // pose only
  const domain::ImageId& image_id;
  std::string_view image_path;  // relative to the images folder; named by the pose box remarks
  const domain::UserId& creator;
};

struct LineRemark {
  formats::diagnostics::ImportSeverity severity = formats::diagnostics::ImportSeverity::Error;
  std::string message;
};

// At most one of each; a pose line with an invalid object box gives both.
struct LineOutcome {
  std::optional<domain::Annotation> annotation;
  std::optional<LineRemark> remark;
  // An oriented box: how far its fitted rectangle lies from the row's corners.
  std::optional<formats::yolo::obb_corners::CornerFit> corner_fit;
};

// `line` is the line as read, without its terminator and untrimmed.
LineOutcome convert_line(YoloDialect dialect, std::string_view line, const LineContext& context);

}  // namespace kestrova::formats::import
