/*
 * Turns the relative paths of an import source into full paths under the dataset root, and works
 * out the classes or pose schema that go with them. For YOLO the class list comes from the data
 * YAML if one is given, and otherwise from the label files. Pose imports also take their keypoint
 * count from the YAML. Failures come back as error envelopes whose code tells an invalid YAML from
 * a missing setting.
 */
#include "kestrova/formats/import/resolution.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "kestrova/formats/catalogue.hpp"
#include "kestrova/formats/class_palette.hpp"
#include "kestrova/formats/yolo/data_yaml.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::formats::import {
namespace {

namespace fs = std::filesystem;
namespace data_yaml = formats::yolo::data_yaml;

domain::ErrorEnvelope yaml_invalid(std::string message) {
  return domain::ErrorEnvelope::make(std::string(kDataYamlInvalid), std::move(message));
}

bool absent_or_empty(const std::optional<std::string>& value) { return !value || value->empty(); }

// Class ids are assumed to run from 0 to the largest one found: if that is 3, the result is
// class_0 to class_3, including ids that no label uses. If the walk finds no id, the list is
// empty.
std::vector<domain::ClassDef> inferred_classes(const fs::path& labels_dir) {
  std::optional<std::uint32_t> largest;
  data_yaml::infer_classes_from_labels::walk(labels_dir, largest);
  std::vector<domain::ClassDef> classes;
  if (!largest) return classes;
  classes.reserve(std::size_t{*largest} + 1);
  for (std::uint32_t id = 0; id <= *largest; ++id)
    classes.push_back(domain::ClassDef{id, fmt::format("class_{}", id), std::string(formats::class_color(id))});
  return classes;
}

}  // namespace

std::expected<YoloPaths, domain::ErrorEnvelope> yolo_paths_and_classes(const fs::path& root, const Source& source) {
  YoloPaths paths;
  paths.images_dir = root / source.images_path;
  // Without a labels path, the labels are looked for beside the images.
  paths.labels_dir = absent_or_empty(source.labels_path) ? paths.images_dir : root / *source.labels_path;
  // An empty path counts as no YAML. The result then leaves yaml_path unset, and the classes are
  // inferred from the labels folder, which must therefore be settled first.
  if (absent_or_empty(source.yaml_path)) {
    paths.classes = inferred_classes(paths.labels_dir);
    return paths;
  }
  paths.yaml_path = root / *source.yaml_path;
  auto raw = data_yaml::read_raw(*paths.yaml_path);
  if (!raw) return std::unexpected(yaml_invalid(raw.error().to_string()));
  // A YAML that was named but has no class names is refused; inference from labels is not tried as
  // a fallback.
  if (!raw->names)
    return std::unexpected(yaml_invalid(
        data_yaml::DataYamlError::missing_names(platform::utf8::lossy(paths.yaml_path->native())).to_string()));
  paths.classes = data_yaml::classes_of(std::move(*raw->names));
  return paths;
}

std::expected<std::uint32_t, domain::ErrorEnvelope> pose_keypoint_count(const fs::path& root, const Source& source) {
  if (!source.yaml_path)
    return std::unexpected(
        domain::ErrorEnvelope::make(std::string(kMissingYamlPath), std::string(kMissingYamlPathMessage)));
  auto raw = data_yaml::read_raw(root / *source.yaml_path);
  if (!raw) return std::unexpected(yaml_invalid(raw.error().to_string()));
  if (!raw->kpt_shape)
    return std::unexpected(
        domain::ErrorEnvelope::make(std::string(kMissingKptShape), std::string(kMissingKptShapeMessage)));
  // Only the first number of kpt_shape is used, as the keypoint count.
  return (*raw->kpt_shape)[0];
}

// Formats other than YOLO pose succeed with an empty optional and their YAML is not read, so
// callers must tell "no schema" from an error.
std::expected<std::optional<domain::PoseSchema>, domain::ErrorEnvelope> pose_schema_for(const fs::path& root,
                                                                                      const Source& source) {
  if (source.format != catalogue::kYoloPose) return std::optional<domain::PoseSchema>{};
  auto count = pose_keypoint_count(root, source);
  if (!count) return std::unexpected(std::move(count.error()));
  // Checked before the labels are built, so a huge count in the YAML cannot make the loop below
  // allocate that many strings.
  if (*count > kMaxKeypointCount)
    return std::unexpected(domain::ErrorEnvelope::make(
        std::string(kInvalidPoseSchema),
        domain::DomainError(
            domain::DomainError::InvalidPoseSchema{fmt::format("keypoint_count must be at most {}", kMaxKeypointCount)})
            .to_string()));
  std::vector<std::string> labels;
  labels.reserve(*count);
  // The labels are made up from the index: a count of 3 gives kp0, kp1 and kp2.
  for (std::uint32_t i = 0; i < *count; ++i) labels.push_back(fmt::format("kp{}", i));
  auto schema = domain::PoseSchema::make(*count, std::move(labels), {});
  if (!schema)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kInvalidPoseSchema), schema.error().to_string()));
  return std::optional<domain::PoseSchema>(std::move(*schema));
}

// The label only serves the error text, as in "COCO polygon import requires coco_path". Paths are
// joined but not looked up on disk.
std::expected<CocoPaths, domain::ErrorEnvelope> coco_paths(const fs::path& root, const Source& source,
                                                         std::string_view label) {
  CocoPaths paths;
  paths.images_dir = root / source.images_path;
  if (!source.coco_path)
    return std::unexpected(
        domain::ErrorEnvelope::make(std::string(kMissingCocoPath), fmt::format("{} import requires coco_path", label)));
  paths.annotation_path = root / *source.coco_path;
  return paths;
}

}  // namespace kestrova::formats::import
