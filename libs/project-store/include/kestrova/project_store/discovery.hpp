#pragma once
// Layout detection of a dataset folder that is not (yet) a project: the folder walks, and the
// candidate readings (YOLO label trees, COCO annotation files) with their confidence. Reads only;
// nothing here fails or logs: what cannot be read is passed over.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/image.hpp"
#include "kestrova/platform/json_error.hpp"

namespace kestrova::project_store::discovery {

// --- Walks -----------------------------------------------------------------------------------
// Dot folders are never entered and links to folders never walked. Returned paths begin with
// the folder passed in, exactly as passed.

// Breadth first over the root and four levels below it: the first regular file (links followed)
// carrying one of `names`, shallower folders first, earlier names first within a folder.
std::optional<std::filesystem::path> find_named_file(const std::filesystem::path& root,
                                                     std::span<const std::string_view> names);

// A description file named after the dataset (coco8.yaml): the one regular file of the root
// itself, by its own type (not a link) and not hidden, whose name ends in ".yaml" or ".yml" in any
// ASCII case. None when the root holds no such file or several.
std::optional<std::filesystem::path> find_own_description(const std::filesystem::path& root);

// Appends the folders named images/img/jpegimages (any ASCII case) that hold an image somewhere
// below them, 1 to depth + 1 levels below `folder`, depth first in path order; a reported folder
// is not entered.
void find_image_dirs(const std::filesystem::path& folder, unsigned depth, std::vector<std::filesystem::path>& out);

// An image file lies in the folder or anywhere below it.
bool contains_image(const std::filesystem::path& folder);

// Appends every image file of the folder's tree, in path order ("/" below every other byte).
void collect_files(const std::filesystem::path& folder, std::vector<std::string>& out);

// The deepest path that every path starts with, component by component; none for an empty list
// or when only a root would remain.
std::optional<std::filesystem::path> common_ancestor(std::span<const std::filesystem::path> paths);

// The path relative to the root, name components joined by "/", "." for the root itself.
std::string relative_string(const std::filesystem::path& root, const std::filesystem::path& path);

// Path order: component by component, each as bytes, a path before its children.
bool path_less(std::string_view a, std::string_view b);

// --- Detection -------------------------------------------------------------------------------

enum class DetectedFormat : std::uint8_t { YoloDetection, YoloSegmentation, YoloObb, YoloPose, CocoDetection, CocoPolygon };

// "yoloDetection" … "cocoPolygon".
std::string_view to_text(DetectedFormat format);

struct CandidateSplit {
  domain::image::DatasetSplit split = domain::image::DatasetSplit::Unassigned;
  std::uint64_t image_count = 0;
  std::uint64_t label_count = 0;
  friend bool operator==(const CandidateSplit&, const CandidateSplit&) = default;
};

struct DetectionCandidate {
  DetectedFormat format = DetectedFormat::YoloDetection;
  float confidence = 0;
  std::string images_dir;
  std::optional<std::string> labels_dir;
  std::optional<std::string> yaml_path;
  std::optional<std::string> annotations_path;
  std::string reason;
  std::uint64_t image_count = 0;
  std::uint64_t label_count = 0;
  std::vector<CandidateSplit> splits;
  friend bool operator==(const DetectionCandidate&, const DetectionCandidate&) = default;
};

// The readings of the folder, most confident first; empty when no image is found.
std::vector<DetectionCandidate> scan_directory(const std::filesystem::path& root);

// The readings, and why a layout the scan recognised is not among them: the import would refuse
// it (a description naming its splits by text manifests, label rows that no format reads).
// The images folder, labels folder and description file the refused layouts were found with,
// relative to the scanned folder as a candidate's are: where a manual reading starts.
struct LayoutFound {
  std::string images_dir;
  std::optional<std::string> labels_dir;
  std::optional<std::string> yaml_path;
  friend bool operator==(const LayoutFound&, const LayoutFound&) = default;
};
struct Detection {
  std::vector<DetectionCandidate> candidates;
  std::vector<std::string> refusals;  // one line in plain words each
  std::optional<LayoutFound> found;   // with refusals only
};
Detection detect_layouts(const std::filesystem::path& root);

// JSON: absent paths and an empty split list left out, the confidence as its float's shortest text.
platform::json::Value to_json(const DetectionCandidate& candidate);
platform::json::Value to_json(const std::vector<DetectionCandidate>& candidates);
// {"imagesDir", "labelsDir", "yamlPath"}, absent paths left out.
platform::json::Value to_json(const LayoutFound& found);

// The description file names tried, in priority order.
inline constexpr std::string_view kYamlNames[] = {"data.yaml", "dataset.yaml", "data.yml", "dataset.yml"};
inline constexpr std::string_view kClassListNames[] = {"classes.txt", "obj.names", "classes.names"};

}  // namespace kestrova::project_store::discovery
