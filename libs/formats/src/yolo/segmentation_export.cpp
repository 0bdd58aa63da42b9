/*
 * Writes polygon annotations as YOLO segmentation rows through export_::run_export, which is given
 * a per-annotation row writer. The writer returns 1 for a row appended and 0 for none, and reports
 * other geometries as skip warnings.
 */
#include "kestrova/formats/yolo/segmentation_export.hpp"

#include <fmt/format.h>

#include "kestrova/formats/export_skips.hpp"

namespace kestrova::formats::yolo::segmentation_export {

std::expected<export_::ExportSummary, export_::YoloExportError> export_yolo_segmentation(
    std::span<const domain::ImageRecord> images, const export_::AnnotationsByImage& annotations,
    std::span<const domain::ClassDef> classes, const std::filesystem::path& source_dir,
    const std::filesystem::path& out_dir, const export_::ExportPaths& export_paths, const ExportCtx& ctx) {
  auto line = [](const domain::ImageRecord& image, const domain::Annotation& a, std::string& out,
                 std::vector<ImportDiagnostic>& warnings) -> std::uint64_t {
    const auto* polygon = a.geometry.get_if<domain::geometry::Polygon>();
    if (!polygon) {
      warnings.push_back(export_skips::skip_warning(export_skips::Target::YoloSegmentation, image, a));
      return 0;
    }
    // A polygon without rings yields no row and no warning; returning here also keeps front() from
    // being called on an empty list.
    if (polygon->rings.empty()) return 0;
    // Only the first ring is written. The warning tells of the others, and the row still counts as
    // 1.
    if (polygon->rings.size() > 1)
      warnings.push_back(ImportDiagnostic::warning(image.relative_path, std::string(kMultipleRings)));
    export_::append_point_line(out, a.class_id, polygon->rings.front(), image.width, image.height);
    return 1;
  };
  return export_::run_export(images, annotations, classes, source_dir, out_dir, export_paths, ctx, line);
}

}  // namespace kestrova::formats::yolo::segmentation_export
