/*
 * Declares an exporter that takes the same arguments as the detection exporter and shares its
 * result and error types, so callers can handle both alike.
 */
#pragma once
// YOLO polygon segmentation export: the first ring of every polygon.

#include "kestrova/formats/yolo/export.hpp"

namespace kestrova::formats::yolo::segmentation_export {

// A remark rather than a failure: YoloExportError has no kind for it.
inline constexpr std::string_view kMultipleRings =
    "polygon has multiple rings; only the first is exported to YOLO segmentation";

std::expected<export_::ExportSummary, export_::YoloExportError> export_yolo_segmentation(
    std::span<const domain::ImageRecord> images, const export_::AnnotationsByImage& annotations,
    std::span<const domain::ClassDef> classes, const std::filesystem::path& source_dir,
    const std::filesystem::path& out_dir, const export_::ExportPaths& export_paths, const ExportCtx& ctx);

}  // namespace kestrova::formats::yolo::segmentation_export
