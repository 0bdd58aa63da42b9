/*
 * Exports keypoint annotations as YOLO pose labels in two passes over the images. The first pass
 * resolves each export path and builds each label without writing, so a bad pose or undefined
 * class stops the export before the output folders are created. The second builds the labels again
 * and writes each image, and the data file comes last. Both passes share rows_of and one label
 * buffer, and both ask for cancellation before each image.
 */
#include "kestrova/formats/yolo/pose_export.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "yolo/export_steps.hpp"

namespace kestrova::formats::yolo::pose_export {
namespace {

using export_::YoloExportError;

// The label file of one image, or the refusal of its first annotation that cannot be written.
std::expected<std::uint64_t, YoloExportError> rows_of(const domain::ImageRecord& image,
                                                      const export_::AnnotationsByImage& annotations,
                                                      std::span<const domain::ClassDef> classes,
                                                      std::uint32_t keypoint_count,
                                                      const std::optional<PoseBoxSettings>& settings,
                                                      const MatchedBoxes& matched, std::string& label) {
  // The buffer is shared between images and must be emptied before the early return below;
  // otherwise an image without annotations would be written with the previous image's rows.
  label.clear();
  auto it = annotations.find(image.id);
  if (it == annotations.end()) return 0;
  for (const domain::Annotation& a : it->second) {
    std::optional<NormalizedBox> slot;
    if (auto m = matched.find(a.id); m != matched.end()) slot = m->second;
    auto row = pose_box::pose_row_recovered(image, a, keypoint_count, settings, slot);
    if (!row) return std::unexpected(YoloExportError::invalid_pose(std::move(row.error())));
    // The class is looked up after the row is built, so an annotation with both faults reports the
    // pose fault.
    const bool defined = std::any_of(classes.begin(), classes.end(), [&](const auto& c) { return c.id == a.class_id; });
    if (!defined)
      return std::unexpected(YoloExportError::invalid_pose(
          fmt::format(fmt::runtime(kUndefinedClass), image.relative_path, a.id.to_string(), a.class_id)));
    label += *row;
    label += '\n';
  }
  // Each annotation has either added one row or ended the function with an error, so the
  // annotation count is the row count.
  return it->second.size();
}

}  // namespace

std::expected<export_::ExportSummary, YoloExportError> export_yolo_pose(
    std::span<const domain::ImageRecord> images, const export_::AnnotationsByImage& annotations,
    std::span<const domain::ClassDef> classes, std::uint32_t keypoint_count,
    const std::optional<PoseBoxSettings>& settings, const MatchedBoxes& matched_boxes,
    const std::filesystem::path& source_dir, const std::filesystem::path& out_dir,
    const export_::ExportPaths& export_paths, const ExportCtx& ctx) {
  if (keypoint_count == 0) return std::unexpected(YoloExportError::invalid_pose(std::string(kNoKeypoints)));
  if (settings && !pose_box::usable(*settings))
    return std::unexpected(YoloExportError::invalid_pose(std::string(pose_box::kSettingsUnusable)));

  export_::ExportSummary summary;
  std::string label;
  // Every row is tested before the first file is touched.
  for (const domain::ImageRecord& image : images) {
    // Cancelling in this pass returns a summary with zero counts and no output created.
    if (ctx.cancelled()) {
      summary.cancelled = true;
      return summary;
    }
    if (auto p = export_::steps::export_path_of(image, export_paths); !p) return std::unexpected(std::move(p.error()));
    if (auto rows = rows_of(image, annotations, classes, keypoint_count, settings, matched_boxes, label); !rows)
      return std::unexpected(std::move(rows.error()));
  }

  if (auto r = export_::steps::create_output_folders(out_dir); !r) return std::unexpected(std::move(r.error()));
  const std::uint64_t total = images.size();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const domain::ImageRecord& image = images[i];
    if (ctx.cancelled()) {
      summary.cancelled = true;
      return summary;
    }
    auto p = export_::steps::export_path_of(image, export_paths);
    if (!p) return std::unexpected(std::move(p.error()));
    // Built afresh, because the buffer holds one image's text and the first pass left the last
    // image's in it.
    auto rows = rows_of(image, annotations, classes, keypoint_count, settings, matched_boxes, label);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto written = export_::steps::write_image(image, source_dir, out_dir, *p, label, ctx, summary.diagnostics);
    if (!written) return std::unexpected(std::move(written.error()));
    // write_image can succeed yet answer false. Such an image is left out of the counts, but
    // progress still advances, so the reported position can exceed images_written.
    if (*written) {
      ++summary.images_written;
      summary.annotations_written += *rows;
    }
    ctx.report(i + 1, total);
  }
  // Written after the image loop, so a run that is cancelled or fails there returns without
  // writing it.
  const std::string yaml = export_::data_yaml_text(images, classes, keypoint_count);
  if (auto r = export_::steps::write_file(out_dir / export_::kDataYamlName, yaml); !r)
    return std::unexpected(std::move(r.error()));
  return summary;
}

}  // namespace kestrova::formats::yolo::pose_export
