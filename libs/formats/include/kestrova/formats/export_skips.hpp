#pragma once
// What each exporter writes, and the words for what it leaves out: the warning for one skipped
// annotation, naming its kind and id, and the count of skipped annotations by kind that the
// export check shows before an export starts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/formats/diagnostics.hpp"

namespace kestrova::formats::export_skips {

enum class Target : std::uint8_t { YoloDetection, YoloSegmentation, YoloObb, CocoDetection, CocoPolygon };

inline constexpr std::string_view kSkipped = "annotation {} ({}) has no {} equivalent; skipped";
inline constexpr std::string_view kSkippedOne = "{} has no {} equivalent and is not exported";
inline constexpr std::string_view kSkippedMany = "{} have no {} equivalent and are not exported";

// "YOLO detection", "YOLO segmentation", "YOLO OBB", "COCO detection", "COCO polygon".
std::string_view target_name(Target target);

// "box", "oriented box", "polygon", "mask", "keypoints".
std::string_view kind_name(const domain::Geometry& geometry);

// True when the target writes the annotation: its one geometry kind (a YOLO segmentation needs a
// polygon with a ring); every other annotation is skipped with a warning, or silently for a
// polygon without rings.
bool writes(Target target, const domain::Annotation& annotation);

// True when the target leaves the annotation out with a warning: every annotation it does not
// write but a polygon without rings in YOLO segmentation.
bool warns(Target target, const domain::Annotation& annotation);

// The warning for an annotation the target does not write; its file is the image's path.
diagnostics::ImportDiagnostic skip_warning(Target target, const domain::ImageRecord& image,
                                           const domain::Annotation& annotation);

// Skipped annotations by geometry kind, in the geometry's variant order.
using KindCounts = std::array<std::uint64_t, 5>;
void count_kind(KindCounts& counts, const domain::Geometry& geometry);

// "2 polygons and 1 mask have no YOLO detection equivalent and are not exported"; none when
// nothing is skipped.
std::optional<std::string> skipped_summary(Target target, const KindCounts& counts);

}  // namespace kestrova::formats::export_skips
