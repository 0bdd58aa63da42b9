#pragma once
// The images of a YOLO dataset: every image file below the images folder once,
// in byte order of their path components, each with its label file and its
// split.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/image.hpp"
#include "kestrova/formats/yolo/data_yaml.hpp"

namespace kestrova::formats::yolo::assets {

// The two paths are native text: a path object per path costs a list of its components, built
// and freed once per image, and an import lists every image of the dataset at once.
struct YoloAsset {
  std::string image_path;  // the images folder joined with the file's place below it
  std::string label_path;  // need not exist
  std::string relative_path;         // "/"-separated, relative to the images folder
  domain::DatasetSplit split = domain::DatasetSplit::Unassigned;
  bool name_is_text = true;  // its place below the images folder is valid UTF-8, so its path names it
  friend bool operator==(const YoloAsset&, const YoloAsset&) = default;
};

inline constexpr std::string_view kIoText = "failed to read {}: {}";
inline constexpr std::string_view kUnsupportedSplitText =
    "unsupported YOLO split path {}; URLs and text manifests are not supported";
inline constexpr std::string_view kSplitOutsideText = "YOLO split path is outside the selected dataset: {}";

class YoloAssetError {
 public:
  enum class Kind : std::uint8_t { DataYaml, Io, UnsupportedSplitPath, SplitOutsideDataset };

  static YoloAssetError data_yaml(data_yaml::DataYamlError e) { return YoloAssetError(std::move(e)); }
  static YoloAssetError io(const std::filesystem::path& path, int error);
  static YoloAssetError unsupported_split_path(std::string entry) {
    return {Kind::UnsupportedSplitPath, std::move(entry), 0};
  }
  static YoloAssetError split_outside_dataset(const std::filesystem::path& folder);

  Kind kind() const noexcept { return kind_; }
  // The path or entry the error names (empty for DataYaml).
  const std::string& subject() const noexcept { return subject_; }
  const std::optional<data_yaml::DataYamlError>& description_error() const noexcept { return data_yaml_; }
  std::string to_string() const;

 private:
  explicit YoloAssetError(data_yaml::DataYamlError e) : kind_(Kind::DataYaml), data_yaml_(std::move(e)) {}
  YoloAssetError(Kind kind, std::string subject, int os_error)
      : kind_(kind), subject_(std::move(subject)), os_error_(os_error) {}
  Kind kind_;
  std::string subject_;
  int os_error_ = 0;
  std::optional<data_yaml::DataYamlError> data_yaml_;
};

// Lists the dataset; the walk runs before the description file is read. With `unreachable`, a
// folder too deep for its path to be named is left out and listed there, not a failure.
std::expected<std::vector<YoloAsset>, YoloAssetError> enumerate_yolo_assets(
    const std::filesystem::path& dataset_root, const std::filesystem::path& images_dir,
    const std::filesystem::path& labels_dir, const std::optional<std::filesystem::path>& data_yaml_path,
    std::vector<std::string>* unreachable = nullptr);

// Appends the paths (native text) of the image files below `folder`, depth first: folders are
// walked whatever their name, a link is kept only when it leads to a regular image file, a link
// to a folder is not followed. `unreachable` as above.
std::expected<void, YoloAssetError> collect_images(const std::filesystem::path& folder, std::vector<std::string>& out,
                                                   std::vector<std::string>* unreachable = nullptr);

// Component by component, each as a byte string: a/b.jpg sorts before a.jpg.
bool component_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kestrova::formats::yolo::assets
