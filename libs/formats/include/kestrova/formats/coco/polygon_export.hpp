/*
 * Holds the COCO polygon document in memory and declares its JSON writer and the export call;
 * image, category, path and error types come from the detection export, so a change there reaches
 * this format too.
 */
#pragma once
// COCO polygon export: the detection export's folder and document, each annotation a polygon
// with its segmentation rings.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/formats/coco/export.hpp"

namespace kestrova::formats::coco::polygon_export {

using export_::AnnotationsByImage;
using export_::CocoCategoryOut;
using export_::CocoExportError;
using export_::CocoImageOut;
using export_::ExportPaths;

struct CocoAnnotationOut {
  std::uint32_t id = 0;
  // Joins to the id of an entry in the document's images, as category_id does to one in
  // categories.
  std::uint32_t image_id = 0;
  std::uint32_t category_id = 0;
  std::vector<std::vector<double>> segmentation;  // per ring x, y, x, y, ...
  // COCO order is left, top, width, height: a ring 10,20, 40,20, 40,60 gives 10, 20, 30, 40.
  std::array<double, 4> bbox{};
  double area = 0.0;
  // In COCO, 1 goes with run-length masks, which the ring lists above cannot hold.
  std::uint8_t iscrowd = 0;
};

struct CocoPolygonFileOut {
  std::vector<CocoImageOut> images;
  std::vector<CocoAnnotationOut> annotations;
  std::vector<CocoCategoryOut> categories;
};

std::string to_json(const CocoPolygonFileOut& document);

// Cancellation comes back as an outcome with its cancelled flag set, not as a CocoExportError.
std::expected<ExportOutcome, CocoExportError> export_coco_polygon(std::span<const domain::ImageRecord> images,
                                                                  const AnnotationsByImage& annotations_by_image,
                                                                  std::span<const domain::ClassDef> classes,
                                                                  const std::filesystem::path& images_root,
                                                                  const std::filesystem::path& out_dir,
                                                                  const ExportPaths& out_paths, const ExportCtx& ctx);

}  // namespace kestrova::formats::coco::polygon_export
