#pragma once
// YOLO pose export: every annotation of every image becomes a pose row, or the export is refused
// before anything is written.

#include <map>
#include <optional>

#include "kestrova/formats/yolo/export.hpp"
#include "kestrova/formats/yolo/pose_box.hpp"

namespace kestrova::formats::yolo::pose_export {

using pose_box::NormalizedBox;
using pose_box::PoseBoxSettings;

// Annotation → the object box of the source row matched to it.
using MatchedBoxes = std::map<domain::AnnotationId, NormalizedBox>;

inline constexpr std::string_view kNoKeypoints = "pose schema must contain at least one keypoint";
inline constexpr std::string_view kUndefinedClass = "{} (annotation {}): undefined class {}";

// A test pass over every row, then the folders, the copies, the label files and data.yaml.
std::expected<export_::ExportSummary, export_::YoloExportError> export_yolo_pose(
    std::span<const domain::ImageRecord> images, const export_::AnnotationsByImage& annotations,
    std::span<const domain::ClassDef> classes, std::uint32_t keypoint_count,
    const std::optional<PoseBoxSettings>& settings, const MatchedBoxes& matched_boxes,
    const std::filesystem::path& source_dir, const std::filesystem::path& out_dir,
    const export_::ExportPaths& export_paths, const ExportCtx& ctx);

}  // namespace kestrova::formats::yolo::pose_export
