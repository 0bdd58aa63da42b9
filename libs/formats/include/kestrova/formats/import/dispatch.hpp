#pragma once
// The one entry of every dataset import: the importer is chosen by the source's format text.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/formats/import/resolution.hpp"
#include "kestrova/formats/import/yolo_lines.hpp"
#include "kestrova/formats/import_controls.hpp"
#include "kestrova/formats/import_result.hpp"

namespace kestrova::formats::import {

inline constexpr std::string_view kUnsupportedFormat = "import.unsupported_format";
inline constexpr std::string_view kNoCocoFilesMessage = "no COCO annotation files found";

inline constexpr std::string_view kYoloDetection = "yolo_detection";
inline constexpr std::string_view kYoloSegmentation = "yolo_segmentation";
inline constexpr std::string_view kYoloObb = "yolo_obb";
inline constexpr std::string_view kYoloPose = kPoseFormat;
inline constexpr std::string_view kCocoDetection = "coco_detection";
inline constexpr std::string_view kCocoPolygon = "coco_polygon";

// The YOLO dialect of a format text, compared exactly; none for the COCO formats and others.
std::optional<YoloDialect> yolo_dialect(std::string_view format);

// `progress` and `is_cancelled` are called on this thread only, `is_cancelled` right after each
// `progress`. A cancelled import is a result with `cancelled` set, never an error.
std::expected<formats::ImportResult, domain::ErrorEnvelope> import_with_progress(const std::filesystem::path& root,
                                                                               const Source& source,
                                                                               const domain::UserId& creator,
                                                                               const formats::ImportControls& controls);

}  // namespace kestrova::formats::import
