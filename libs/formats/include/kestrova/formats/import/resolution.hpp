#pragma once
// A dataset source turned into concrete paths before any importer runs: the YOLO folders and
// class list, the pose keypoint count and schema, the COCO images folder and annotation path.
// They only read the description file (and, for inferred classes, the label files).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/domain/project.hpp"

namespace kestrova::formats::import {

inline constexpr std::string_view kDataYamlInvalid = "import.data_yaml_invalid";
inline constexpr std::string_view kMissingYamlPath = "import.missing_yaml_path";
inline constexpr std::string_view kMissingYamlPathMessage = "YOLO pose import requires yaml_path";
inline constexpr std::string_view kMissingKptShape = "import.missing_kpt_shape";
inline constexpr std::string_view kMissingKptShapeMessage =
    "data.yaml has no kpt_shape: [count, dims] field required for YOLO pose";
inline constexpr std::string_view kInvalidPoseSchema = "import.invalid_pose_schema";
inline constexpr std::string_view kMissingCocoPath = "import.missing_coco_path";

// The largest keypoint count a pose schema is built for: every label is made up front, so a
// huge count in a description file must be refused before any is made.
inline constexpr std::uint32_t kMaxKeypointCount = 65535;

struct YoloPaths {
  std::filesystem::path images_dir;
  std::filesystem::path labels_dir;
  std::optional<std::filesystem::path> yaml_path;  // present exactly when a non-empty yamlPath is given
  std::vector<domain::ClassDef> classes;
};

struct CocoPaths {
  std::filesystem::path images_dir;
  std::filesystem::path annotation_path;  // a COCO file or a folder of them
};

using Source = domain::ProjectSource;

std::expected<YoloPaths, domain::ErrorEnvelope> yolo_paths_and_classes(const std::filesystem::path& root,
                                                                     const Source& source);

// The first number of the description file's kpt_shape, unchecked.
std::expected<std::uint32_t, domain::ErrorEnvelope> pose_keypoint_count(const std::filesystem::path& root,
                                                                      const Source& source);

// None for every format but "yolo_pose"; labels "kp0" … "kp{K-1}", no edges.
std::expected<std::optional<domain::PoseSchema>, domain::ErrorEnvelope> pose_schema_for(const std::filesystem::path& root,
                                                                                      const Source& source);

// `label` names the dialect in the missing-path message ("COCO detection", "COCO polygon").
std::expected<CocoPaths, domain::ErrorEnvelope> coco_paths(const std::filesystem::path& root, const Source& source,
                                                         std::string_view label);

}  // namespace kestrova::formats::import
