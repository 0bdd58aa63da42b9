/*
 * Converts one label line into a LineOutcome, which may hold an annotation, a remark, both, or a
 * corner fit as well. convert_line picks the dialect's function; that function parses the line,
 * scales its coordinates from fractions of the image to pixels, builds the geometry and hands it
 * to with_annotation. A line that fails to parse or gives no usable geometry yields an error
 * remark alone. Nothing is kept between lines, so what spans a whole file, such as line numbers
 * and the summary of corner fits, is left to the caller.
 */
#include "kestrova/formats/import/yolo_lines.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "kestrova/formats/yolo/detection.hpp"
#include "kestrova/formats/yolo/obb.hpp"
#include "kestrova/formats/yolo/pose.hpp"
#include "kestrova/formats/yolo/pose_box.hpp"
#include "kestrova/formats/yolo/segmentation.hpp"

namespace kestrova::formats::import {
namespace {

namespace geo = domain::geometry;
namespace yolo = formats::yolo;
using formats::diagnostics::ImportSeverity;

// Leaves `annotation` empty, which tells the caller that the line was dropped.
LineOutcome error_remark(std::string message) {
  LineOutcome outcome;
  outcome.remark = LineRemark{ImportSeverity::Error, std::move(message)};
  return outcome;
}

// The annotation is made in its place in the outcome: an import makes one per label line.
LineOutcome with_annotation(const LineContext& context, domain::ClassId class_id, domain::Geometry&& geometry,
                            domain::SourceFormat format) {
  // Takes over the geometry, so a caller that needs it afterwards must read it from the outcome,
  // as oriented_box does.
  LineOutcome outcome;
  domain::Annotation& annotation = outcome.annotation.emplace();
  annotation.id = domain::AnnotationId::generate();
  annotation.image_id = context.image_id;
  annotation.class_id = class_id;
  annotation.geometry = std::move(geometry);
  annotation.source_format = format;
  annotation.created_by = context.creator;
  annotation.updated_by = context.creator;
  return outcome;
}

LineOutcome detection(std::string_view line, const LineContext& context) {
  auto parsed = yolo::detection::parse_detection_line(line, context.class_ids);
  if (!parsed) return error_remark(std::move(parsed.error()));
  // The line gives the centre and size, the box wants its top left corner. On an 800 by 600 image,
  // centre (0.5, 0.5) and size (0.25, 0.5) give a corner at (300, 150), 200 wide and 300 high.
  const double w = context.width;
  const double h = context.height;
  // The half size comes off the centre before scaling.
  auto box = domain::Geometry::new_box((parsed->cx - parsed->w / 2.0) * w, (parsed->cy - parsed->h / 2.0) * h,
                                       parsed->w * w, parsed->h * h);
  // A line can parse well and still be refused here, when its scaled numbers make no valid box.
  if (!box) return error_remark(fmt::format(fmt::runtime(kDegenerateBoxMessage), box.error().to_string()));
  return with_annotation(context, parsed->class_id, std::move(*box), domain::SourceFormat::YoloDetection);
}

LineOutcome segmentation(std::string_view line, const LineContext& context) {
  auto parsed = yolo::segmentation::parse_segmentation_line(line, context.class_ids);
  if (!parsed) return error_remark(std::move(parsed.error()));
  geo::Ring ring;
  ring.reserve(parsed->points.size());
  for (const auto& p : parsed->points) ring.push_back(geo::Point{p.x * context.width, p.y * context.height});
  // A polygon takes a list of rings; a label line describes just one, so the list has a single
  // entry.
  std::vector<geo::Ring> rings;
  rings.push_back(std::move(ring));
  auto polygon = domain::Geometry::new_polygon(std::move(rings));
  if (!polygon) return error_remark(fmt::format(fmt::runtime(kInvalidPolygonMessage), polygon.error().to_string()));
  return with_annotation(context, parsed->class_id, std::move(*polygon), domain::SourceFormat::YoloSegmentation);
}

// Uses the corners twice: in pixels to find the box, and as written in the file to measure how
// well that box fits them and to keep them with the annotation.
LineOutcome oriented_box(std::string_view line, const LineContext& context) {
  auto parsed = yolo::obb::parse_obb_line(line, context.class_ids);
  if (!parsed) return error_remark(std::move(parsed.error()));
  std::array<geo::Point, 4> corners;
  for (std::size_t i = 0; i < corners.size(); ++i)
    corners[i] = geo::Point{parsed->corners[i].x * context.width, parsed->corners[i].y * context.height};
  auto box = yolo::obb::corners_to_obb(corners);
  if (!box) return error_remark(std::move(box.error()));
  // Laid out as x, y pairs: corner 0 fills places 0 and 1, corner 3 fills 6 and 7. The values stay
  // unscaled.
  yolo::obb_corners::NormalizedCorners normalized{};
  for (std::size_t i = 0; i < corners.size(); ++i)
    normalized[2 * i] = parsed->corners[i].x, normalized[2 * i + 1] = parsed->corners[i].y;
  LineOutcome outcome = with_annotation(context, parsed->class_id, std::move(*box), domain::SourceFormat::YoloObb);
  // Reads the geometry from the annotation because `box` was moved into it just before, so this
  // must follow with_annotation.
  outcome.corner_fit = yolo::obb_corners::fit_of(normalized, outcome.annotation->geometry, context.width, context.height);
  yolo::obb_corners::remember_corners(*outcome.annotation, normalized);
  return outcome;
}

// The keypoints are the geometry; the object box is only remembered beside them. That is why a bad
// box leaves the annotation in place, while a parse error drops the line.
LineOutcome pose(std::string_view line, const LineContext& context) {
  auto parsed =
      yolo::pose::parse_pose_line(line, context.class_ids, context.keypoint_count, context.width, context.height);
  if (!parsed) return error_remark(std::move(parsed.error()));
  geo::Keypoints keypoints;
  // Visibility passes through unchanged. On a 640 by 480 image a keypoint at (0.5, 0.25) lands on
  // (320, 120).
  keypoints.points.reserve(parsed->keypoints.size());
  // The parser puts keypoints that are not labelled at (0, 0), where scaling keeps them.
  for (const auto& k : parsed->keypoints)
    keypoints.points.push_back(geo::Keypoint{k.x * context.width, k.y * context.height, k.visibility});
  LineOutcome outcome = with_annotation(context, parsed->class_id, domain::Geometry(std::move(keypoints)),
                                        domain::SourceFormat::YoloPose);
  domain::Annotation& annotation = *outcome.annotation;
  const auto& box = parsed->box;
  using Load = yolo::pose_box::PoseBoxLoad;
  switch (box.kind) {
    // The one case with no remembered box. The outcome holds an annotation and an error together,
    // and the caller stores both.
    case Load::Kind::Invalid:
      outcome.remark = LineRemark{
          ImportSeverity::Error,
          fmt::format("invalid object box for image {}, annotation {}: {}; keypoints retained; explicit fallback "
                      "dimensions required for export",
                      context.image_path, annotation.id.to_string(), box.message)};
      break;
    // The box kept is the snapped one, so the warning is the only trace of the overshoot.
    case Load::Kind::Snapped:
      outcome.remark = LineRemark{
          ImportSeverity::Warning,
          fmt::format("object box for image {}, annotation {} overshot the image edge by less than {} px and was "
                      "snapped to it",
                      context.image_path, annotation.id.to_string(), kPoseSnapTolerancePx)};
      yolo::pose_box::remember_box(annotation, box.box);
      break;
    case Load::Kind::Valid:
      yolo::pose_box::remember_box(annotation, box.box);
      break;
  }
  return outcome;
}

}  // namespace

LineOutcome convert_line(YoloDialect dialect, std::string_view line, const LineContext& context) {
  switch (dialect) {
    case YoloDialect::Detection:
      return detection(line, context);
    case YoloDialect::Segmentation:
      return segmentation(line, context);
    case YoloDialect::Obb:
      return oriented_box(line, context);
    case YoloDialect::Pose:
      return pose(line, context);
  }
  // Reached only by a value with no case above. The empty outcome makes the caller add nothing,
  // not even a remark.
  return {};
}

}  // namespace kestrova::formats::import
