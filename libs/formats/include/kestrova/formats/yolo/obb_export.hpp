#pragma once
// YOLO oriented-box export: the four corners of every oriented box.

#include "kestrova/formats/yolo/export.hpp"

namespace kestrova::formats::yolo::obb_export {


std::expected<export_::ExportSummary, export_::YoloExportError> export_yolo_obb(
    std::span<const domain::ImageRecord> images, const export_::AnnotationsByImage& annotations,
    std::span<const domain::ClassDef> classes, const std::filesystem::path& source_dir,
    const std::filesystem::path& out_dir, const export_::ExportPaths& export_paths, const ExportCtx& ctx);

}  // namespace kestrova::formats::yolo::obb_export
