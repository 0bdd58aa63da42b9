#pragma once
// Every dataset format the system reads and writes, one row each. The import dispatch, the
// export writer and its check, a project's capabilities and layout detection look a format up
// here; the window reads the same rows from its formats.json, which a test holds equal to them.
// A new format is one row plus its reader and writer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/pose_export.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/formats/export_ctx.hpp"
#include "kestrova/formats/export_outcome.hpp"
#include "kestrova/formats/export_skips.hpp"
#include "kestrova/formats/import/yolo_lines.hpp"
#include "kestrova/platform/work.hpp"
#include "kestrova/formats/import_result.hpp"
#include "kestrova/formats/yolo/pose_export.hpp"

namespace kestrova::formats::catalogue {

inline constexpr std::string_view kYoloDetection = "yolo_detection";
inline constexpr std::string_view kYoloSegmentation = "yolo_segmentation";
inline constexpr std::string_view kYoloObb = "yolo_obb";
inline constexpr std::string_view kYoloPose = "yolo_pose";
inline constexpr std::string_view kCocoDetection = "coco_detection";
inline constexpr std::string_view kCocoPolygon = "coco_polygon";

enum class Family : std::uint8_t { Yolo, Coco };

// "yolo", "coco".
std::string_view to_text(Family family);

using ImportFn = std::expected<ImportResult, domain::ErrorEnvelope> (*)(const std::filesystem::path& root,
                                                                        const domain::ProjectSource& source,
                                                                        const domain::UserId& creator,
                                                                        const platform::work::Controls& controls);

// What an exporter is given: the records, annotations and classes to write, where the images are
// read from and where the dataset goes. The pose fields are read by the pose exporter only.
struct ExportJob {
  std::span<const domain::ImageRecord> images;
  const std::map<domain::ImageId, std::vector<domain::Annotation>>& annotations;
  std::span<const domain::ClassDef> classes;
  const std::filesystem::path& source_dir;
  const std::filesystem::path& out_dir;
  const std::map<domain::ImageId, std::string>& paths;  // image id -> its path below the output
  const ExportCtx& ctx;
  std::uint32_t keypoint_count = 0;
  const std::optional<domain::pose_export::PoseBoxSettings>* pose_box = nullptr;
  const yolo::pose_export::MatchedBoxes* pose_boxes = nullptr;  // the object boxes found in the source rows
};

// An exporter's own failure: the export's error code ("export.yolo_failed", "export.coco_failed")
// and the error's text.
using ExportFailure = std::pair<std::string_view, std::string>;
using ExportFn = std::expected<ExportOutcome, ExportFailure> (*)(const ExportJob& job);

struct Format {
  std::string_view id;           // "yolo_detection": project files, commands and settings
  std::string_view label;        // "YOLO detection"
  std::string_view short_label;  // "COCO polygon" where the label is long
  std::string_view description;  // one sentence for the export dialog
  std::string_view detected;     // "yoloDetection": a layout detection candidate's format
  std::string_view slug;         // "yolo": the default export name
  Family family;
  domain::Capability capability;  // the one geometry kind it carries
  std::optional<import::YoloDialect> dialect;  // of its label lines; none for COCO
  std::optional<export_skips::Target> skips;   // what its exporter leaves out with a warning; none for pose
  ImportFn import_dataset;
  ExportFn export_dataset;
};

// The rows in their one order: YOLO detection, segmentation, OBB, pose, COCO detection, polygon.
std::span<const Format> formats();

// The row of a format id, compared exactly; none for any other text.
const Format* find(std::string_view id);

}  // namespace kestrova::formats::catalogue
