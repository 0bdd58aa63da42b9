#pragma once
// COCO instance-segmentation files: the records both COCO file kinds share, the polygon kind's
// annotation and file records, and the polygon importer.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/geometry.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/formats/coco/lenient.hpp"
#include "kestrova/platform/work.hpp"
#include "kestrova/formats/import_result.hpp"
#include "kestrova/platform/json_record.hpp"

namespace kestrova::formats::coco::polygon {

struct CocoImageRaw {
  std::int64_t id = 0;
  std::string file_name;
  std::optional<double> width;
  std::optional<double> height;
  friend bool operator==(const CocoImageRaw&, const CocoImageRaw&) = default;
};

struct CocoCategoryRaw {
  std::int64_t id = 0;
  std::string name;
  friend bool operator==(const CocoCategoryRaw&, const CocoCategoryRaw&) = default;
};

// "segmentation" as written: absent, or any JSON value, null included.
struct SegmentationField {
  bool present = false;
  platform::json::Value value;  // kept whole; parse_segmentation_rings reads it
  friend bool operator==(const SegmentationField&, const SegmentationField&) = default;
};

struct CocoAnnotationRaw {
  std::int64_t image_id = 0;
  std::int64_t category_id = 0;
  SegmentationField segmentation;
  std::optional<std::uint8_t> iscrowd;
  // Kept whole, null when absent: read only for an annotation without a polygon, which many
  // tools write as a box with "segmentation": [] or without the key.
  platform::json::Value bbox;
  friend bool operator==(const CocoAnnotationRaw&, const CocoAnnotationRaw&) = default;
};

struct CocoPolygonFileRaw {
  std::vector<Lenient<CocoImageRaw>> images;
  std::vector<Lenient<CocoAnnotationRaw>> annotations;
  std::vector<CocoCategoryRaw> categories;
};

inline constexpr std::string_view kRleNotSupported =
    R"(RLE segmentation ({"counts": ..., "size": ...}) is not supported; only polygon lists are)";
inline constexpr std::string_view kPolygonNotFlat = "segmentation polygon must be a flat array of numbers";
inline constexpr std::string_view kCoordinateNotNumber = "segmentation coordinate is not a number";
inline constexpr std::string_view kPolygonCount = "polygon needs an even count of >= 6 coordinates (>= 3 points), got {}";
inline constexpr std::string_view kInvalidPolygon = "invalid polygon: {}";
inline constexpr std::string_view kTakenAsBoxOne =
    "1 annotation has no polygon in its \"segmentation\" and was imported as a box from its \"bbox\"";
inline constexpr std::string_view kTakenAsBoxMany =
    "{} annotations have no polygon in their \"segmentation\" and were imported as boxes from their \"bbox\"";

// The whole text of a polygon annotation file; the failure is the reader's message with its
// place ("missing field `categories` at line 3 column 1"). Touches no file.
std::expected<CocoPolygonFileRaw, std::string> parse_coco_polygon_file(std::string_view text);

// The rings of a "segmentation" value, in file order and unchanged, or the message that becomes
// the annotation's diagnostic.
std::expected<std::vector<domain::geometry::Ring>, std::string> parse_segmentation_rings(
    const platform::json::Value& segmentation);

// The four numbers of a "bbox" written as a list of exactly four numbers.
std::optional<std::array<double, 4>> bbox_numbers(const platform::json::Value& bbox);

// As the detection importer, with polygon annotations from "segmentation"; an annotation whose
// "segmentation" is empty or absent becomes a box from its "bbox", one warning a file counting them.
ImportResult import_coco_polygon_multi_controlled(const std::filesystem::path& dataset_root,
                                                  const std::filesystem::path& images_folder,
                                                  std::span<const std::filesystem::path> annotation_files,
                                                  const platform::work::Controls& controls, const domain::UserId& user);

}  // namespace kestrova::formats::coco::polygon

namespace kestrova::formats::coco {
template <>
struct LenientKind<polygon::CocoImageRaw> {
  static constexpr std::string_view kWord = "image";
};
template <>
struct LenientKind<polygon::CocoAnnotationRaw> {
  static constexpr std::string_view kWord = "annotation";
  // Without "segmentation" only a box can be read from it.
  static bool fits(const polygon::CocoAnnotationRaw& raw) {
    return raw.segmentation.present || polygon::bbox_numbers(raw.bbox).has_value();
  }
};
}  // namespace kestrova::formats::coco

namespace kestrova::platform::json {
template <>
struct Record<formats::coco::polygon::CocoImageRaw> {
  using T = formats::coco::polygon::CocoImageRaw;
  static constexpr std::string_view name = "CocoImageRaw";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("file_name", &T::file_name),
                                            optional_field("width", &T::width, Absent::omit).with_default(),
                                            optional_field("height", &T::height, Absent::omit).with_default()};
};
template <>
struct Record<formats::coco::polygon::CocoCategoryRaw> {
  using T = formats::coco::polygon::CocoCategoryRaw;
  static constexpr std::string_view name = "CocoCategoryRaw";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("name", &T::name)};
};
template <>
struct Codec<formats::coco::polygon::SegmentationField> {
  using Proxy = Value;
  static std::expected<formats::coco::polygon::SegmentationField, std::string> decode(Value&& value) {
    return formats::coco::polygon::SegmentationField{true, std::move(value)};
  }
  static const Value& encode(const formats::coco::polygon::SegmentationField& field) { return field.value; }
};
template <>
struct Record<formats::coco::polygon::CocoAnnotationRaw> {
  using T = formats::coco::polygon::CocoAnnotationRaw;
  static constexpr std::string_view name = "CocoAnnotationRaw";
  static constexpr auto fields =
      std::tuple{field("image_id", &T::image_id), field("category_id", &T::category_id),
                 field("segmentation", &T::segmentation).with_default(),
                 optional_field("iscrowd", &T::iscrowd, Absent::omit).with_default(),
                 field("bbox", &T::bbox).with_default()};
};
template <>
struct Record<formats::coco::polygon::CocoPolygonFileRaw> {
  using T = formats::coco::polygon::CocoPolygonFileRaw;
  static constexpr std::string_view name = "CocoPolygonFileRaw";
  static constexpr auto fields = std::tuple{field("images", &T::images), field("annotations", &T::annotations),
                                            field("categories", &T::categories)};
};
}  // namespace kestrova::platform::json
