// The COCO formats of `kestrova-cmd --convert`: a COCO source read as the import reads one, and
// the two COCO exporters.

#include <fmt/format.h>

#include "convert.hpp"
#include "kestrova/formats/catalogue.hpp"
#include "kestrova/formats/coco/detection.hpp"
#include "kestrova/formats/coco/discovery.hpp"
#include "kestrova/formats/coco/export.hpp"
#include "kestrova/formats/coco/polygon.hpp"
#include "kestrova/formats/coco/polygon_export.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::cmd::convert {
namespace {

namespace fs = std::filesystem;
namespace coco = formats::coco;

using formats::catalogue::kCocoDetection;
using formats::catalogue::kCocoPolygon;
constexpr std::string_view kNoFilesFound = "no COCO annotation files found";

// The annotation files under FOLDER/cocoPath, imported with FOLDER/imagesPath as the images
// folder, nothing reported, never cancelled, by a fresh user.
std::expected<Dataset, std::string> read_coco(const fs::path& folder, const Source& source, bool polygon) {
  // The path is optional in Source because that struct serves the other formats too. This is the
  // one failure returned from here; later problems travel as diagnostics in the dataset.
  if (!source.coco_path)
    return std::unexpected(fmt::format("{} import requires coco_path", polygon ? "COCO polygon" : "COCO detection"));
  Dataset dataset;
  dataset.images_dir = folder / source.images_path;
  const fs::path coco_path = folder / *source.coco_path;
  const auto files = coco::collect_coco_json_files(coco_path);
  // Finding no files is a remark, not a failure: the empty dataset still goes to the writer, and
  // the Error diagnostic shows up in the "ok" line. The path is converted because a native path
  // need not be valid UTF-8, which JSON text has to be.
  if (files.empty()) {
    dataset.diagnostics.push_back(formats::ImportDiagnostic{formats::ImportSeverity::Error, std::string(kNoFilesFound),
                                                            platform::utf8::lossy(coco_path.native()), std::nullopt});
    return dataset;
  }
  const auto controls = platform::work::Controls{};
  const auto user = domain::UserId::generate();
  auto result =
      polygon ? coco::polygon::import_coco_polygon_multi_controlled(folder, dataset.images_dir, files, controls, user)
              : coco::detection::import_coco_detection_multi_controlled(folder, dataset.images_dir, files, controls, user);
  // The keypoint count stays empty, as it belongs to pose datasets.
  dataset.images = std::move(result.images);
  dataset.annotations = std::move(result.annotations);
  dataset.classes = std::move(result.classes);
  dataset.diagnostics = std::move(result.diagnostics);
  return dataset;
}

// Every image under its own relative path.
std::expected<formats::ExportOutcome, std::string> write_coco(const Dataset& dataset, const Options& options,
                                                              const formats::ExportCtx& ctx, bool polygon) {
  // Annotations are copied, since the dataset is const and is still printed after the export.
  // Within an image they keep the dataset's order, and an image without annotations gets no entry
  // in the map.
  coco::export_::AnnotationsByImage by_image;
  for (const auto& annotation : dataset.annotations) by_image[annotation.image_id].push_back(annotation);
  const coco::export_::ExportPaths own_paths;
  auto outcome = polygon ? coco::polygon_export::export_coco_polygon(dataset.images, by_image, dataset.classes,
                                                                     dataset.images_dir, options.out_dir, own_paths, ctx)
                         : coco::export_::export_coco_detection(dataset.images, by_image, dataset.classes,
                                                                dataset.images_dir, options.out_dir, own_paths, ctx);
  if (!outcome) return std::unexpected(outcome.error().to_string());
  // The exporter's error type differs from the string used here, so the value is moved out and
  // wrapped in a new expected.
  return std::move(*outcome);
}

// Constructing this object is what adds both formats to the table, before main() starts. Nothing
// else refers to it, so the file has to be linked in directly; a linker may leave it out of a
// static library, and both names would then be unknown. The lambdas fix the `polygon` flag, for
// which the Reader and Writer signatures have no parameter.
const Registration kCocoFormats({
    Format{kCocoDetection, [](const fs::path& folder, const Source& source) { return read_coco(folder, source, false); },
           [](const Dataset& d, const Options& o, const formats::ExportCtx& c) { return write_coco(d, o, c, false); }},
    Format{kCocoPolygon, [](const fs::path& folder, const Source& source) { return read_coco(folder, source, true); },
           [](const Dataset& d, const Options& o, const formats::ExportCtx& c) { return write_coco(d, o, c, true); }},
});

}  // namespace
}  // namespace kestrova::cmd::convert
