#pragma once
// One labelled object on one image: identity, image, class, shape, free attributes, origin,
// creator, last editor and change count.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/geometry.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/platform/json_error.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/platform/json_writer.hpp"

namespace kestrova::domain::annotation {

enum class SourceFormat : std::uint8_t {
  YoloDetection,
  YoloSegmentation,
  YoloPose,
  YoloObb,
  CocoDetection,
  CocoPolygon,
  Native,
};

std::string_view to_text(SourceFormat format);

// Free extra data, keys in ascending byte order at every level of nesting: the map orders the
// top level; objects inside values are put in order when read and again when written.
struct Attributes : std::map<std::string, platform::json::Value, std::less<>> {
  using Base = std::map<std::string, platform::json::Value, std::less<>>;
  using Base::Base;
};

// Attribute keys used by other parts of the system.
inline constexpr std::string_view kCocoIsCrowdAttribute = "coco.iscrowd";
inline constexpr std::string_view kYoloPoseBoxAttribute = "kestrova.yoloPose.box.v1";
inline constexpr std::string_view kYoloObbCornersAttribute = "kestrova.yoloObb.corners.v1";

struct Annotation {
  AnnotationId id;
  ImageId image_id;
  ClassId class_id = 0;
  Geometry geometry;
  Attributes attributes;
  SourceFormat source_format = SourceFormat::Native;
  UserId created_by;
  UserId updated_by;
  std::uint64_t revision = 0;

  friend bool operator==(const Annotation&, const Annotation&) = default;
};

// A copy of a free-form value whose objects have their keys in ascending byte order, at every
// level (a repeated key keeps its last value).
platform::json::Value sorted_keys(const platform::json::Value& value);

// One line of compact JSON, keys in declaration order, no line feed.
std::string to_json(const Annotation& annotation);
void append_json(std::string& out, const Annotation& annotation);
// One annotation from a whole text (white space around it allowed); errors carry their place.
std::expected<Annotation, platform::json::Error> read_json(std::string_view text);
// A list of annotations (a JSON array).
std::expected<std::vector<Annotation>, platform::json::Error> read_json_list(std::string_view text);

}  // namespace kestrova::domain::annotation

namespace kestrova::domain {
using annotation::Annotation;
using annotation::SourceFormat;
}  // namespace kestrova::domain

namespace kestrova::platform::json {

template <>
struct Enum<domain::annotation::SourceFormat> {
  using E = domain::annotation::SourceFormat;
  static constexpr EnumText<E> values[] = {{E::YoloDetection, "yoloDetection"},
                                           {E::YoloSegmentation, "yoloSegmentation"},
                                           {E::YoloPose, "yoloPose"},
                                           {E::YoloObb, "yoloObb"},
                                           {E::CocoDetection, "cocoDetection"},
                                           {E::CocoPolygon, "cocoPolygon"},
                                           {E::Native, "native"}};
};

// A JSON object of free-form values; a repeated key keeps its last value.
template <>
struct Codec<domain::annotation::Attributes> {
  using Proxy = domain::annotation::Attributes::Base;
  static std::expected<domain::annotation::Attributes, std::string> decode(Proxy&& proxy);
  static void write(Writer& w, const domain::annotation::Attributes& attributes);
};

template <>
struct Record<domain::annotation::Annotation> {
  using T = domain::annotation::Annotation;
  static constexpr std::string_view name = "Annotation";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("imageId", &T::image_id),
                                            field("classId", &T::class_id),
                                            field("geometry", &T::geometry),
                                            field("attributes", &T::attributes).with_default(),
                                            field("sourceFormat", &T::source_format),
                                            field("createdBy", &T::created_by),
                                            field("updatedBy", &T::updated_by),
                                            field("revision", &T::revision)};
};

}  // namespace kestrova::platform::json
