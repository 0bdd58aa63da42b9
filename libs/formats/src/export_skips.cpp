/*
 * Decides which annotations an export target can hold and words the messages about those left out.
 * writes gives the basic answer and warns narrows it to the skips worth reporting. skip_warning
 * describes a single annotation, while count_kind and skipped_summary gather many into one
 * sentence. Names and counts are looked up by the geometry's variant index.
 */
#include "kestrova/formats/export_skips.hpp"

#include <fmt/format.h>

#include <vector>

namespace kestrova::formats::export_skips {
namespace {

namespace geo = domain::geometry;

// The three tables are indexed by Geometry::index(), so their order must follow the variant's
// alternatives; a new kind needs an entry at the same place in each.
constexpr std::array<std::string_view, 5> kKinds = {"box", "oriented box", "polygon", "mask", "keypoints"};
constexpr std::array<std::string_view, 5> kOne = {"box", "oriented box", "polygon", "mask", "set of keypoints"};
constexpr std::array<std::string_view, 5> kMany = {"boxes", "oriented boxes", "polygons", "masks", "sets of keypoints"};

}  // namespace

std::string_view target_name(Target target) {
  switch (target) {
    case Target::YoloDetection: return "YOLO detection";
    case Target::YoloSegmentation: return "YOLO segmentation";
    case Target::YoloObb: return "YOLO OBB";
    case Target::CocoDetection: return "COCO detection";
    case Target::CocoPolygon: return "COCO polygon";
  }
  return {};
}

std::string_view kind_name(const domain::Geometry& geometry) { return kKinds[geometry.index()]; }

bool writes(Target target, const domain::Annotation& annotation) {
  const domain::Geometry& g = annotation.geometry;
  switch (target) {
    case Target::YoloDetection:
    case Target::CocoDetection: return g.is<geo::Box>();
    case Target::YoloObb: return g.is<geo::OrientedBox>();
    case Target::CocoPolygon: return g.is<geo::Polygon>();
    // A polygon without rings is not written for this target, whereas COCO polygon accepts any
    // polygon here.
    case Target::YoloSegmentation: {
      const auto* polygon = g.get_if<geo::Polygon>();
      return polygon && !polygon->rings.empty();
    }
  }
  return false;
}

// A polygon that YOLO segmentation does not write has no rings, and it is passed over without a
// warning. Every other annotation that is not written does warn.
bool warns(Target target, const domain::Annotation& annotation) {
  if (writes(target, annotation)) return false;
  return !(target == Target::YoloSegmentation && annotation.geometry.is<geo::Polygon>());
}

diagnostics::ImportDiagnostic skip_warning(Target target, const domain::ImageRecord& image,
                                           const domain::Annotation& annotation) {
  return diagnostics::ImportDiagnostic::warning(
      image.relative_path, fmt::format(fmt::runtime(kSkipped), annotation.id.to_string(),
                                       kind_name(annotation.geometry), target_name(target)));
}

void count_kind(KindCounts& counts, const domain::Geometry& geometry) { ++counts[geometry.index()]; }

// Kinds with a zero count are left out, and nothing at all is returned if none remain. Two boxes,
// one polygon and one mask read "2 boxes, 1 polygon and 1 mask".
std::optional<std::string> skipped_summary(Target target, const KindCounts& counts) {
  std::vector<std::string> parts;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    total += counts[i];
    parts.push_back(fmt::format("{} {}", counts[i], counts[i] == 1 ? kOne[i] : kMany[i]));
  }
  if (parts.empty()) return std::nullopt;
  std::string list = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) list += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  // The wording follows the total, not the number of kinds: one box and one mask make 2 and take
  // the plural sentence.
  return fmt::format(fmt::runtime(total == 1 ? kSkippedOne : kSkippedMany), list, target_name(target));
}

}  // namespace kestrova::formats::export_skips
