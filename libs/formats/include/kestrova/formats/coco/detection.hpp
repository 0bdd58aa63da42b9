#pragma once
// COCO detection files: the box annotation and file records, the detection importer, and the
// parts of the import that both COCO importers share (image paths, class ids).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/formats/coco/lenient.hpp"
#include "kestrova/formats/coco/polygon.hpp"
#include "kestrova/platform/work.hpp"
#include "kestrova/formats/import_result.hpp"
#include "kestrova/image_engine/dimensions.hpp"
#include "kestrova/platform/json_record.hpp"

namespace kestrova::formats::coco::detection {

using polygon::CocoCategoryRaw;
using polygon::CocoImageRaw;

struct CocoAnnotationRaw {
  std::int64_t image_id = 0;
  std::int64_t category_id = 0;
  std::array<double, 4> bbox{};  // x, y, width, height
  std::optional<std::uint8_t> iscrowd;
  friend bool operator==(const CocoAnnotationRaw&, const CocoAnnotationRaw&) = default;
};

struct CocoDetectionFileRaw {
  std::vector<Lenient<CocoImageRaw>> images;
  std::vector<Lenient<CocoAnnotationRaw>> annotations;
  std::vector<CocoCategoryRaw> categories;
};

// Messages of the import, shared by both COCO importers.
inline constexpr std::string_view kReadFailed = "failed to read annotations file: {}";
inline constexpr std::string_view kInvalidJson = "invalid COCO JSON: {}";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kImageEscapes = "image path leaves the images folder; move the image inside it";
inline constexpr std::string_view kUnreadableImage = "unreadable or corrupt image: {}";
inline constexpr std::string_view kDeclaredDimensions =
    "declared dimensions {}x{} do not match actual image dimensions {}x{}; using actual dimensions";
inline constexpr std::string_view kInvalidDimensions = "invalid image dimensions: {}";
inline constexpr std::string_view kUnknownImage = "annotation references unknown or unimportable image_id {}";
inline constexpr std::string_view kUnknownCategory = "annotation references unknown category_id {}";
inline constexpr std::string_view kDegenerateBbox = "degenerate bbox geometry: {}";
inline constexpr std::string_view kKeypointsNotRead =
    "keypoints are not read: each annotation of the keypoint files is imported as its {} alone";

// The whole text of a detection annotation file; the failure is the reader's message with its
// place. Touches no file.
std::expected<CocoDetectionFileRaw, std::string> parse_coco_detection_file(std::string_view text);

// Turns annotation files into image records, boxes, classes and diagnostics. Never fails as a
// whole; `progress` and `is_cancelled` are called after each file that was read and parsed.
// Images are looked for in the images folder, which lies in the dataset root.
ImportResult import_coco_detection_multi_controlled(const std::filesystem::path& dataset_root,
                                                    const std::filesystem::path& images_folder,
                                                    std::span<const std::filesystem::path> annotation_files,
                                                    const platform::work::Controls& controls, const domain::UserId& user);

// The image file a COCO "file_name" names, and its path relative to the images folder: in the
// images folder, else beside the annotation file, else in the folder of the file's subset
// (train2017/ for instances_train2017.json, in any ASCII letter case) beneath the images folder,
// then beneath the dataset root, when it is there and inside the root with links followed.
std::pair<std::filesystem::path, std::string> resolve_image_path(const std::filesystem::path& dataset_root,
                                                                 const std::filesystem::path& images_folder,
                                                                 const std::filesystem::path& annotations_file,
                                                                 std::string_view file_name);

// The COCO tools name a subset's files "<task>_<subset>.json".
inline constexpr std::string_view kKeypointFilePrefix = "person_keypoints_";
inline constexpr std::string_view kSubsetFilePrefixes[] = {"instances_", kKeypointFilePrefix, "panoptic_",
                                                           "captions_", "image_info_", "stuff_"};

// The subset an annotation file's name gives: the part between its task ("instances_",
// "person_keypoints_", ...) and ".json" ("val2017"), none for other names.
std::optional<std::string> subset_folder_name(const std::filesystem::path& annotations_file);

// A keypoint file by its name: its annotations' keypoints are not read.
bool is_keypoint_file(const std::filesystem::path& annotations_file);

// The split its subset names (train2017 is train); unassigned when it names none. An image's
// split when its own path names none.
domain::DatasetSplit split_of_annotation_file(const std::filesystem::path& annotations_file);

// The smallest id no class in the list uses.
domain::ClassId first_free_class_id(std::span<const domain::ClassDef> classes);

// The label of an annotation file in its diagnostics: its own name, or "" when the path does not
// end in one.
std::string file_label(const std::filesystem::path& annotations_file);

namespace detail {
using DimensionReader = std::expected<image_engine::ImageDimensions, image_engine::ImageEngineError> (*)(
    const std::filesystem::path&);

// The importers with the image size probe given (the public ones use the image engine's).
ImportResult import_detection(const std::filesystem::path& dataset_root, const std::filesystem::path& images_folder,
                              std::span<const std::filesystem::path> annotation_files, const platform::work::Controls& controls,
                              const domain::UserId& user, DimensionReader read_dimensions);
ImportResult import_polygon(const std::filesystem::path& dataset_root, const std::filesystem::path& images_folder,
                            std::span<const std::filesystem::path> annotation_files, const platform::work::Controls& controls,
                            const domain::UserId& user, DimensionReader read_dimensions);
}  // namespace detail

}  // namespace kestrova::formats::coco::detection

namespace kestrova::formats::coco {
template <>
struct LenientKind<detection::CocoAnnotationRaw> {
  static constexpr std::string_view kWord = "annotation";
};
}  // namespace kestrova::formats::coco

namespace kestrova::platform::json {
template <>
struct Record<formats::coco::detection::CocoAnnotationRaw> {
  using T = formats::coco::detection::CocoAnnotationRaw;
  static constexpr std::string_view name = "CocoAnnotationRaw";
  static constexpr auto fields =
      std::tuple{field("image_id", &T::image_id), field("category_id", &T::category_id), field("bbox", &T::bbox),
                 optional_field("iscrowd", &T::iscrowd, Absent::omit).with_default()};
};
template <>
struct Record<formats::coco::detection::CocoDetectionFileRaw> {
  using T = formats::coco::detection::CocoDetectionFileRaw;
  static constexpr std::string_view name = "CocoDetectionFileRaw";
  static constexpr auto fields = std::tuple{field("images", &T::images), field("annotations", &T::annotations),
                                            field("categories", &T::categories)};
};
}  // namespace kestrova::platform::json
