/*
 * Writes oriented-box annotations as YOLO label rows by handing a per-annotation row writer to
 * export_::run_export, together with the images, paths and context it was given. The writer
 * returns 1 for a row appended and 0 for none, and an annotation with another geometry adds a skip
 * warning instead of failing the export.
 */
#include "kestrova/formats/yolo/obb_export.hpp"

#include <fmt/format.h>

#include "kestrova/formats/export_skips.hpp"
#include "kestrova/formats/yolo/obb_corners.hpp"
#include "kestrova/image_engine/conversions.hpp"

namespace kestrova::formats::yolo::obb_export {

std::expected<export_::ExportSummary, export_::YoloExportError> export_yolo_obb(
    std::span<const domain::ImageRecord> images, const export_::AnnotationsByImage& annotations,
    std::span<const domain::ClassDef> classes, const std::filesystem::path& source_dir,
    const std::filesystem::path& out_dir, const export_::ExportPaths& export_paths, const ExportCtx& ctx) {
  auto line = [](const domain::ImageRecord& image, const domain::Annotation& a, std::string& out,
                 std::vector<ImportDiagnostic>& warnings) -> std::uint64_t {
    const auto* box = a.geometry.get_if<domain::geometry::OrientedBox>();
    if (!box) {
      warnings.push_back(export_skips::skip_warning(export_skips::Target::YoloObb, image, a));
      return 0;
    }
    // An unedited box is written with the corners it was read with, which need not be the fitted
    // rectangle's.
    if (auto corners = obb_corners::imported_corners(a)) {
      // The stored corner values are printed without scaling by the image size; the fallback below
      // passes the width and height along with the corners computed from the box.
      out += fmt::to_string(a.class_id);
      for (double v : *corners) {
        out += ' ';
        export_::append_six_decimals(out, v);
      }
      out += '\n';
      return 1;
    }
    export_::append_point_line(out, a.class_id, image_engine::conversions::obb_corners(*box), image.width,
                               image.height);
    return 1;
  };
  return export_::run_export(images, annotations, classes, source_dir, out_dir, export_paths, ctx, line);
}

}  // namespace kestrova::formats::yolo::obb_export
