/*
 * Ties each supported dataset format to its texts, family, annotation capability, importer and
 * exporter in one constant table. Callers list the table or look a row up by id, then import and
 * export through the function pointers in that row. Thin adapters give the pointers uniform
 * signatures: importers have their variant fixed at compile time, and exporters unpack an
 * ExportJob and pass their result through a shared error conversion. The table is constant, so
 * lookups need no set-up or locking.
 */
#include "kestrova/formats/catalogue.hpp"

#include <array>

#include "kestrova/formats/coco/export.hpp"
#include "kestrova/formats/coco/polygon_export.hpp"
#include "kestrova/formats/import/dispatch.hpp"
#include "kestrova/formats/import/yolo_import.hpp"
#include "kestrova/formats/yolo/export.hpp"
#include "kestrova/formats/yolo/obb_export.hpp"
#include "kestrova/formats/yolo/pose_export.hpp"
#include "kestrova/formats/yolo/segmentation_export.hpp"

namespace kestrova::formats::catalogue {
namespace {

namespace fs = std::filesystem;
using domain::Capability;
using export_skips::Target;
using import::YoloDialect;

// The dialect is a template parameter because a plain function pointer cannot carry one; each
// instantiation is a separate function with the signature the table needs.
template <YoloDialect D>
std::expected<ImportResult, domain::ErrorEnvelope> import_yolo(const fs::path& root, const domain::ProjectSource& source,
                                                               const domain::UserId& creator,
                                                               const platform::work::Controls& controls) {
  return import::import_yolo(root, source, D, creator, controls);
}

// Polygon is handed on as the importer's flag, so the detection row uses import_coco<false> and
// the polygon row import_coco<true>.
template <bool Polygon>
std::expected<ImportResult, domain::ErrorEnvelope> import_coco(const fs::path& root, const domain::ProjectSource& source,
                                                               const domain::UserId& creator,
                                                               const platform::work::Controls& controls) {
  return import::import_coco(root, source, Polygon, creator, controls);
}

// Brings the exporters' own error types down to one. E is deduced from the result and needs only a
// to_string(); its kind and error number are not passed on separately, so callers tell failures
// apart by code and text. A failed YOLO image copy, for instance, becomes "export.yolo_failed"
// with a text starting "failed to copy image".
template <class E>
std::expected<ExportOutcome, ExportFailure> failed_as(std::string_view code, std::expected<ExportOutcome, E>&& result) {
  if (!result) return std::unexpected(ExportFailure{code, result.error().to_string()});
  // The outcome is moved out, which is why the function takes the result as an rvalue.
  return std::move(*result);
}

constexpr std::string_view kYoloFailed = "export.yolo_failed";
constexpr std::string_view kCocoFailed = "export.coco_failed";

std::expected<ExportOutcome, ExportFailure> export_yolo_detection(const ExportJob& j) {
  return failed_as(kYoloFailed, yolo::export_::export_yolo_detection(j.images, j.annotations, j.classes, j.source_dir,
                                                                     j.out_dir, j.paths, j.ctx));
}
std::expected<ExportOutcome, ExportFailure> export_yolo_segmentation(const ExportJob& j) {
  return failed_as(kYoloFailed, yolo::segmentation_export::export_yolo_segmentation(
                                    j.images, j.annotations, j.classes, j.source_dir, j.out_dir, j.paths, j.ctx));
}
std::expected<ExportOutcome, ExportFailure> export_yolo_obb(const ExportJob& j) {
  return failed_as(kYoloFailed, yolo::obb_export::export_yolo_obb(j.images, j.annotations, j.classes, j.source_dir,
                                                                  j.out_dir, j.paths, j.ctx));
}
// The only adapter that also passes the keypoint count, box settings and matched boxes.
std::expected<ExportOutcome, ExportFailure> export_yolo_pose(const ExportJob& j) {
  static const std::optional<domain::pose_export::PoseBoxSettings> kNoPoseBox;
  static const yolo::pose_export::MatchedBoxes kNoBoxes;
  return failed_as(kYoloFailed, yolo::pose_export::export_yolo_pose(
                                    j.images, j.annotations, j.classes, j.keypoint_count,
                                    j.pose_box ? *j.pose_box : kNoPoseBox, j.pose_boxes ? *j.pose_boxes : kNoBoxes,
                                    j.source_dir, j.out_dir, j.paths, j.ctx));
}
std::expected<ExportOutcome, ExportFailure> export_coco_detection(const ExportJob& j) {
  return failed_as(kCocoFailed, coco::export_::export_coco_detection(j.images, j.annotations, j.classes, j.source_dir,
                                                                     j.out_dir, j.paths, j.ctx));
}
std::expected<ExportOutcome, ExportFailure> export_coco_polygon(const ExportJob& j) {
  return failed_as(kCocoFailed, coco::polygon_export::export_coco_polygon(j.images, j.annotations, j.classes,
                                                                         j.source_dir, j.out_dir, j.paths, j.ctx));
}

// Rows are initialised by position, so a new field in Format must be added at the same place in
// each row. The COCO rows have no YOLO dialect. Pose has no skip target: its exporter writes every
// annotation or refuses the whole export.
constexpr std::array<Format, 6> kFormats = {{
    {kYoloDetection, "YOLO detection", "YOLO detection", "Bounding boxes — images, labels, and data.yaml.",
     "yoloDetection", "yolo", Family::Yolo, Capability::Box, YoloDialect::Detection, Target::YoloDetection,
     &import_yolo<YoloDialect::Detection>, &export_yolo_detection},
    {kYoloSegmentation, "YOLO segmentation", "YOLO segmentation", "Polygon masks in YOLO’s segmentation label format.",
     "yoloSegmentation", "yoloseg", Family::Yolo, Capability::Polygon, YoloDialect::Segmentation,
     Target::YoloSegmentation, &import_yolo<YoloDialect::Segmentation>, &export_yolo_segmentation},
    {kYoloObb, "YOLO OBB", "YOLO OBB", "Oriented (rotated) bounding boxes.", "yoloObb", "yoloobb", Family::Yolo,
     Capability::OrientedBox, YoloDialect::Obb, Target::YoloObb, &import_yolo<YoloDialect::Obb>, &export_yolo_obb},
    {kYoloPose, "YOLO pose", "YOLO pose", "Keypoint skeletons — requires a pose schema.", "yoloPose", "yolopose",
     Family::Yolo, Capability::Keypoints, YoloDialect::Pose, std::nullopt, &import_yolo<YoloDialect::Pose>,
     &export_yolo_pose},
    {kCocoDetection, "COCO detection", "COCO detection", "Bounding boxes in a single annotations.json.",
     "cocoDetection", "coco", Family::Coco, Capability::Box, std::nullopt, Target::CocoDetection, &import_coco<false>,
     &export_coco_detection},
    {kCocoPolygon, "COCO polygon segmentation", "COCO polygon", "Polygon masks in COCO’s annotation format.",
     "cocoPolygon", "cocoseg", Family::Coco, Capability::Polygon, std::nullopt, Target::CocoPolygon,
     &import_coco<true>, &export_coco_polygon},
}};

}  // namespace

// Anything other than Yolo reads as "coco", so a further family needs its own branch here.
std::string_view to_text(Family family) { return family == Family::Yolo ? "yolo" : "coco"; }

// The span views static storage and stays valid while the program runs; rows come in table order.
std::span<const Format> formats() { return kFormats; }

// Compares ids exactly, letter case included. The result points into the table, so callers must
// not free it, and it is null for an unknown id.
const Format* find(std::string_view id) {
  for (const Format& f : kFormats)
    if (f.id == id) return &f;
  return nullptr;
}

}  // namespace kestrova::formats::catalogue
