/*
 * Routes an import request to the importer for its format. import_with_progress looks the format
 * up in the catalogue and calls the function stored there. import_coco serves both COCO kinds: it
 * resolves the paths, collects the JSON files and passes them to the detection or polygon
 * importer.
 */
#include "kestrova/formats/import/dispatch.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "kestrova/formats/catalogue.hpp"
#include "kestrova/formats/coco/detection.hpp"
#include "kestrova/formats/coco/discovery.hpp"
#include "kestrova/formats/coco/polygon.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::formats::import {

namespace fs = std::filesystem;

// The polygon flag picks both the label used in path errors and the importer. A source without a
// COCO path fails with an error envelope before any file is looked for.
std::expected<formats::ImportResult, domain::ErrorEnvelope> import_coco(const fs::path& root, const Source& source,
                                                                      bool polygon, const domain::UserId& creator,
                                                                      const platform::work::Controls& controls) {
  auto paths = coco_paths(root, source, polygon ? "COCO polygon" : "COCO detection");
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto files = formats::coco::collect_coco_json_files(paths->annotation_path);
  if (files.empty()) {
    // Finding no files is not an error envelope: the caller gets a normal, empty result with one
    // error diagnostic, so diagnostics must be checked even on success.
    formats::ImportResult result;
    result.diagnostics.push_back(formats::diagnostics::ImportDiagnostic{
        formats::diagnostics::ImportSeverity::Error, std::string(kNoCocoFilesMessage),
        platform::utf8::lossy(paths->annotation_path.native()), std::nullopt});
    return result;
  }
  if (polygon)
    return formats::coco::polygon::import_coco_polygon_multi_controlled(root, paths->images_dir, files, controls,
                                                                        creator);
  return formats::coco::detection::import_coco_detection_multi_controlled(root, paths->images_dir, files, controls,
                                                                          creator);
}

std::expected<formats::ImportResult, domain::ErrorEnvelope> import_with_progress(
    const fs::path& root, const Source& source, const domain::UserId& creator,
    const platform::work::Controls& controls) {
  if (const auto* format = catalogue::find(source.format))
    return format->import_dataset(root, source, creator, controls);
  // Reached only when the catalogue lookup gives null; the message repeats the requested format
  // name.
  return std::unexpected(
      domain::ErrorEnvelope::make(std::string(kUnsupportedFormat), fmt::format("unsupported format: {}", source.format)));
}

}  // namespace kestrova::formats::import
