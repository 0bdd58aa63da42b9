/*
 * Imports COCO files whose annotations carry polygon outlines. The public entry point supplies the
 * real image size reader and hands over to import_polygon, which runs the shared frame with this
 * kind's parser and geometry callback. For an annotation the callback builds a polygon from its
 * segmentation, or a box from its bbox when there is no outline. A counter shared by the two
 * callbacks gathers those boxes, so that a file gets one summary warning instead of one per
 * annotation.
 */
#include "kestrova/formats/coco/polygon.hpp"

#include <fmt/format.h>

#include "coco/import_frame.hpp"
#include "kestrova/formats/coco/parse_failure.hpp"
#include "kestrova/formats/coco/detection.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::formats::coco::polygon {
namespace fs = std::filesystem;
using platform::json::Value;

// An overlong category name is returned as a parse failure, so the frame drops the file before any
// of its categories or images are added.
std::expected<CocoPolygonFileRaw, std::string> parse_coco_polygon_file(std::string_view text) {
  auto parsed = platform::json::from_text<CocoPolygonFileRaw>(text);
  if (!parsed) return std::unexpected(parse_failure_text(text, parsed.error()));
  if (auto names = frame::check_category_names(parsed->categories); !names) return std::unexpected(names.error());
  return std::move(*parsed);
}

// Each inner list becomes one ring of x, y pairs: [0, 0, 10, 0, 10, 5] gives the points (0,0),
// (10,0) and (10,5). The first bad list refuses the whole segmentation, so no partial shape is
// returned. An empty outer array passes with no rings, which leaves the decision to the polygon
// constructor.
std::expected<std::vector<domain::geometry::Ring>, std::string> parse_segmentation_rings(const Value& segmentation) {
  if (!segmentation.is_array()) return std::unexpected(std::string(kRleNotSupported));
  std::vector<domain::geometry::Ring> rings;
  rings.reserve(segmentation.size());
  for (const Value& list : segmentation) {
    if (!list.is_array()) return std::unexpected(std::string(kPolygonNotFlat));
    // Checked before the count, so a list with a text entry is reported for its type whatever its
    // length, and the get<double>() calls below meet only numbers.
    for (const Value& v : list)
      if (!v.is_number()) return std::unexpected(std::string(kCoordinateNotNumber));
    // Three points are the least a ring may have, so 4 values are refused as too few and 7 as an
    // unpaired coordinate.
    if (list.size() < 6 || list.size() % 2 != 0)
      return std::unexpected(fmt::format(fmt::runtime(kPolygonCount), list.size()));
    domain::geometry::Ring ring;
    ring.reserve(list.size() / 2);
    for (std::size_t i = 0; i < list.size(); i += 2)
      ring.push_back(domain::geometry::Point{list[i].get<double>(), list[i + 1].get<double>()});
    rings.push_back(std::move(ring));
  }
  return rings;
}

// Yields nothing unless there are exactly four numbers. Their values are not judged here; a
// negative width, for instance, is left to the box constructor.
std::optional<std::array<double, 4>> bbox_numbers(const Value& bbox) {
  if (!bbox.is_array() || bbox.size() != 4) return std::nullopt;
  std::array<double, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!bbox[i].is_number()) return std::nullopt;
    out[i] = bbox[i].get<double>();
  }
  return out;
}

ImportResult import_coco_polygon_multi_controlled(const fs::path& dataset_root, const fs::path& images_folder,
                                                  std::span<const fs::path> annotation_files,
                                                  const platform::work::Controls& controls, const domain::UserId& user) {
  return detection::detail::import_polygon(dataset_root, images_folder, annotation_files, controls, user,
                                           image_engine::read_image_dimensions);
}

}  // namespace kestrova::formats::coco::polygon

namespace kestrova::formats::coco::detection::detail {
namespace fs = std::filesystem;
using platform::json::Value;

ImportResult import_polygon(const fs::path& dataset_root, const fs::path& images_folder,
                            std::span<const fs::path> annotation_files, const platform::work::Controls& controls,
                            const domain::UserId& user, DimensionReader read_dimensions) {
  // Both callbacks hold this by reference. It stays valid because run finishes before this
  // function returns.
  std::uint64_t boxes = 0;  // of the file being read
  return frame::run<polygon::CocoPolygonFileRaw>(
      dataset_root, images_folder, annotation_files, controls, user, read_dimensions, domain::SourceFormat::CocoPolygon,
      polygon::parse_coco_polygon_file,
      [&boxes](const polygon::CocoAnnotationRaw& raw) -> std::expected<domain::Geometry, std::string> {
        const Value& segmentation = raw.segmentation.value;
        // An empty array counts as no outline, just like an absent segmentation. Any other value
        // goes to the ring parser, even if the bbox is usable.
        const bool no_polygon = !raw.segmentation.present || (segmentation.is_array() && segmentation.empty());
        if (no_polygon)
          if (const auto bbox = polygon::bbox_numbers(raw.bbox)) {
            const auto [x, y, w, h] = *bbox;
            auto box = domain::Geometry::new_box(x, y, w, h);
            // Four numbers that make no valid box refuse the annotation here; only a bbox that is
            // not four numbers falls through to the polygon path and its messages.
            if (!box) return std::unexpected(fmt::format(fmt::runtime(kDegenerateBbox), box.error().to_string()));
            ++boxes;
            return std::move(*box);
          }
        auto rings = polygon::parse_segmentation_rings(segmentation);
        if (!rings) return std::unexpected(std::move(rings.error()));
        auto geometry = domain::Geometry::new_polygon(std::move(*rings));
        if (!geometry)
          return std::unexpected(fmt::format(fmt::runtime(polygon::kInvalidPolygon), geometry.error().to_string()));
        return std::move(*geometry);
      },
      [&boxes](ImportResult& result, const std::string& label) {
        if (boxes == 1) result.diagnostics.push_back(ImportDiagnostic::warning(label, std::string(polygon::kTakenAsBoxOne)));
        if (boxes > 1)
          result.diagnostics.push_back(
              ImportDiagnostic::warning(label, fmt::format(fmt::runtime(polygon::kTakenAsBoxMany), boxes)));
        // Reset for the next file. Files that fail to read or parse skip this callback, but they
        // add no boxes either, so the count still starts at zero.
        boxes = 0;
      });
}

}  // namespace kestrova::formats::coco::detection::detail
