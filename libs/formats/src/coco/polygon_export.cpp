/*
 * Writes polygon annotations as a COCO JSON document. The shared export flow calls back here twice
 * over: once per annotation to turn it into an output record, and again to serialise the finished
 * document. Annotations of other kinds yield a warning in place of a record. The rings are
 * flattened in the first step, so the serialiser only copies numbers and computes nothing.
 */
#include "kestrova/formats/coco/polygon_export.hpp"

#include <fmt/format.h>

#include "coco/export_flow.hpp"
#include "kestrova/formats/export_skips.hpp"
#include "kestrova/domain/geometry.hpp"

namespace kestrova::formats::coco::polygon_export {
namespace fs = std::filesystem;
using export_::CocoJsonWriter;

// The writer takes the images and categories as they are, while the callback spells out an
// annotation's members, because the shape of the segmentation belongs to this kind. Begin and end
// calls must stay paired, and a key must come directly before its value, for the JSON to be well
// formed.
std::string to_json(const CocoPolygonFileOut& document) {
  std::string out;
  CocoJsonWriter w(out);
  w.document(std::span<const CocoImageOut>(document.images), std::span<const CocoAnnotationOut>(document.annotations),
             std::span<const CocoCategoryOut>(document.categories),
             [](CocoJsonWriter& writer, const CocoAnnotationOut& a) {
               writer.begin_object();
               writer.key("id");
               writer.integer(a.id);
               writer.key("image_id");
               writer.integer(a.image_id);
               writer.key("category_id");
               writer.integer(a.category_id);
               writer.key("segmentation");
               writer.begin_array();
               // Arrays are nested one level per ring: two rings give [[x, y, ...], [x, y, ...]],
               // the layout that the polygon importer reads back.
               for (const auto& ring : a.segmentation) {
                 writer.begin_array();
                 for (double v : ring) writer.number(v);
                 writer.end_array();
               }
               writer.end_array();
               writer.key("bbox");
               writer.begin_array();
               for (double v : a.bbox) writer.number(v);
               writer.end_array();
               writer.key("area");
               writer.number(a.area);
               writer.key("iscrowd");
               writer.integer(a.iscrowd);
               writer.end_object();
             });
  return out;
}

// Supplies only what is special to polygons; paths, context and the loop over images are passed on
// to the shared flow.
std::expected<ExportOutcome, CocoExportError> export_coco_polygon(std::span<const domain::ImageRecord> images,
                                                                  const AnnotationsByImage& annotations_by_image,
                                                                  std::span<const domain::ClassDef> classes,
                                                                  const fs::path& images_root, const fs::path& out_dir,
                                                                  const ExportPaths& out_paths, const ExportCtx& ctx) {
  return export_::flow::run<CocoPolygonFileOut>(
      images, annotations_by_image, classes, images_root, out_dir, out_paths, ctx,
      [](const domain::Annotation& annotation, std::uint32_t image_id, std::uint32_t number,
         const domain::ImageRecord& image, std::vector<ImportDiagnostic>& warnings) -> std::optional<CocoAnnotationOut> {
        const auto* polygon = annotation.geometry.get_if<domain::geometry::Polygon>();
        if (!polygon) {
          // The warning goes into the flow's list, and the empty result tells the flow that this
          // annotation has no record.
          warnings.push_back(
              export_skips::skip_warning(export_skips::Target::CocoPolygon, image, annotation));
          return std::nullopt;
        }
        // The segmentation, bbox and area start empty or zero and are filled in below; the ids and
        // the crowd flag are final here.
        CocoAnnotationOut out{number, image_id, annotation.class_id, {}, {0.0, 0.0, 0.0, 0.0}, 0.0,
                              export_::iscrowd_of(annotation)};
        out.segmentation.reserve(polygon->rings.size());
        for (const auto& ring : polygon->rings) {
          auto& flat = out.segmentation.emplace_back();
          // Two values per point, in the order x, y: the points (1,2) and (3,4) become [1, 2, 3,
          // 4]. The importer pairs them up in the same order.
          flat.reserve(ring.size() * 2);
          for (const auto& p : ring) {
            flat.push_back(p.x);
            flat.push_back(p.y);
          }
        }
        out.area = domain::geometry::rings_area(polygon->rings);
        // COCO boxes are a corner and a size, not two corners: an extent from (10,20) to (30,50)
        // is written as [10, 20, 20, 30]. Without an extent the bbox keeps its four zeros.
        if (const auto extent = annotation.geometry.bounding_box())
          out.bbox = {extent->min_x, extent->min_y, extent->max_x - extent->min_x, extent->max_y - extent->min_y};
        return out;
      },
      [](const CocoPolygonFileOut& document) { return to_json(document); });
}

}  // namespace kestrova::formats::coco::polygon_export
