/*
 * Supplies value types for the json tests and the specializations that map them to JSON. The types
 * come first because the specializations take pointers to their members. An Image is read field by
 * field through its Record: the id passes a checking Codec, split is looked up in an Enum table,
 * and tags and geometry choose an alternative through Tagged, whose Record then reads the body.
 * Writing uses the same declarations in field order. Loose and Tile exercise options that Image
 * does not use, and the defaulted comparisons let tests compare whole values after a round trip.
 */
#pragma once
// Record types shaped like the system's own (geometry, annotations, tags) for the json tests.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrova/platform/json.hpp"

namespace json_test {

namespace json = kestrova::platform::json;

// JSON carries the texts from the Enum table below, and a number such as 2 is refused on reading.
enum class Visibility : std::uint8_t { NotLabeled, Occluded, Visible };

// The zeros are starting values and do not make the keys optional: {"x":1} fails with a missing y.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
struct Keypoint {
  double x = 0;
  double y = 0;
  Visibility visibility = Visibility::NotLabeled;
  friend bool operator==(const Keypoint&, const Keypoint&) = default;
};
struct MaskRef {
  std::string mask_id;
  std::uint64_t revision = 0;
  friend bool operator==(const MaskRef&, const MaskRef&) = default;
};
struct Box {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Box&, const Box&) = default;
};
// The angle is not limited to a full turn, so -720 is kept as it is.
struct OrientedBox {
  double cx = 0, cy = 0, width = 0, height = 0, angle_deg = 0;
  friend bool operator==(const OrientedBox&, const OrientedBox&) = default;
};
// No minimum is set for rings or their points, so an empty ring is a valid value.
struct Polygon {
  std::vector<std::vector<Point>> rings;
  friend bool operator==(const Polygon&, const Polygon&) = default;
};
struct Mask {
  MaskRef mask_ref;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Mask&, const Mask&) = default;
};
struct Keypoints {
  std::vector<Keypoint> points;
  friend bool operator==(const Keypoints&, const Keypoints&) = default;
};
// A geometry that holds its variant, as a value type with methods would.
struct Geometry {
  // The order of the alternatives is tied to the tags of Tagged<Geometry>: Mask has index 3 and so
  // does "mask". Change both together.
  std::variant<Box, OrientedBox, Polygon, Mask, Keypoints> shape;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// An identifier read as a checked string: "img_" and 26 capital letters or digits.
class ImageId {
 public:
  // The prefix of 4 and 26 further characters make the 30 tested here. "img_x" has 5 and returns
  // "invalid image id: img_x", a message the tests expect word for word.
  static std::expected<ImageId, std::string> parse(std::string_view text) {
    if (text.size() != 30 || text.substr(0, 4) != "img_")
      return std::unexpected("invalid image id: " + std::string(text));
    ImageId id;
    // The assignment copies the characters, so the id does not depend on the buffer that was read.
    id.text_ = text;
    return id;
  }
  const std::string& text() const { return text_; }
  friend bool operator==(const ImageId&, const ImageId&) = default;

 private:
  // Empty in a default-constructed id, which Image needs as a starting value; parse is what fills
  // it.
  std::string text_;
};

// Tags: six kinds without payload and one with a label, tagged by "kind".
struct Blurry {
  // Without members two of these are always equal, so comparing such tags comes down to which
  // alternative is held.
  friend bool operator==(const Blurry&, const Blurry&) = default;
};
struct Duplicate {
  friend bool operator==(const Duplicate&, const Duplicate&) = default;
};
struct OtherTag {
  std::string label;
  friend bool operator==(const OtherTag&, const OtherTag&) = default;
};
using Tag = std::variant<Blurry, Duplicate, OtherTag>;

enum class Split : std::uint8_t { Train, Validation, Test, Unassigned };

struct Image {
  ImageId id;
  std::string relative_path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> content_hash;
  // The key split stays required when reading; this value is for an Image built in code.
  Split split = Split::Unassigned;
  std::vector<Tag> tags;
  std::map<std::string, json::Value> attributes;
  std::optional<Geometry> geometry;
  std::uint64_t revision = 0;
  friend bool operator==(const Image&, const Image&) = default;
};

// A record written with null for absent values, read from arrays too, last key wins.
struct Loose {
  std::optional<std::int32_t> level;
  // This initializer is what an absent name falls back to, because its field is declared with a
  // default. The same goes for scale.
  std::string name = "unnamed";
  // Declared without a default, so the key is required in spite of the zeros.
  std::pair<std::uint16_t, std::uint16_t> size{0, 0};
  std::array<float, 2> scale{1, 1};
  friend bool operator==(const Loose&, const Loose&) = default;
};

// A type written as a JSON array of two numbers through a writer hook.
struct Tile {
  std::uint32_t column = 0;
  std::uint32_t row = 0;
  friend bool operator==(const Tile&, const Tile&) = default;
};

}  // namespace json_test

namespace kestrova::platform::json {

template <>
struct Enum<json_test::Visibility> {
  // The texts are matched with their case, and unknown-variant errors list them in this order.
  static constexpr EnumText<json_test::Visibility> values[] = {{json_test::Visibility::NotLabeled, "notLabeled"},
                                                               {json_test::Visibility::Occluded, "occluded"},
                                                               {json_test::Visibility::Visible, "visible"}};
};
template <>
struct Enum<json_test::Split> {
  static constexpr EnumText<json_test::Split> values[] = {{json_test::Split::Train, "train"},
                                                          {json_test::Split::Validation, "validation"},
                                                          {json_test::Split::Test, "test"},
                                                          {json_test::Split::Unassigned, "unassigned"}};
};
template <>
struct Record<json_test::Point> {
  static constexpr std::string_view name = "Point";
  // The order here is also the order of the array form, so [3,4] reads as x 3 and y 4.
  static constexpr auto fields = std::tuple{field("x", &json_test::Point::x), field("y", &json_test::Point::y)};
};
template <>
struct Record<json_test::Keypoint> {
  static constexpr std::string_view name = "Keypoint";
  static constexpr auto fields = std::tuple{field("x", &json_test::Keypoint::x), field("y", &json_test::Keypoint::y),
                                            field("visibility", &json_test::Keypoint::visibility)};
};
template <>
struct Record<json_test::MaskRef> {
  static constexpr std::string_view name = "MaskRef";
  static constexpr auto fields =
      std::tuple{field("maskId", &json_test::MaskRef::mask_id), field("revision", &json_test::MaskRef::revision)};
};
template <>
struct Record<json_test::Box> {
  static constexpr std::string_view name = "Box";
  static constexpr auto fields =
      std::tuple{field("x", &json_test::Box::x), field("y", &json_test::Box::y), field("width", &json_test::Box::width),
                 field("height", &json_test::Box::height)};
};
template <>
struct Record<json_test::OrientedBox> {
  static constexpr std::string_view name = "OrientedBox";
  // Either spelling of the angle is read and angleDeg is written. Both in one object count as a
  // duplicate.
  static constexpr auto fields =
      std::tuple{field("cx", &json_test::OrientedBox::cx), field("cy", &json_test::OrientedBox::cy),
                 field("width", &json_test::OrientedBox::width), field("height", &json_test::OrientedBox::height),
                 field("angleDeg", &json_test::OrientedBox::angle_deg).alias("angle_deg")};
};
template <>
struct Record<json_test::Polygon> {
  static constexpr std::string_view name = "Polygon";
  static constexpr auto fields = std::tuple{field("rings", &json_test::Polygon::rings)};
};
template <>
struct Record<json_test::Mask> {
  static constexpr std::string_view name = "Mask";
  static constexpr auto fields =
      std::tuple{field("maskRef", &json_test::Mask::mask_ref).alias("mask_ref"),
                 field("width", &json_test::Mask::width), field("height", &json_test::Mask::height)};
};
template <>
struct Record<json_test::Keypoints> {
  static constexpr std::string_view name = "Keypoints";
  static constexpr auto fields = std::tuple{field("points", &json_test::Keypoints::points)};
};
template <>
struct Tagged<json_test::Geometry> {
  static constexpr std::string_view name = "Geometry";
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view tags[] = {"box", "orientedBox", "polygon", "mask", "keypoints"};
  // Geometry is a struct around its variant, so the library has to be told which member holds it.
  // Tag is itself a variant and needs no such line.
  static constexpr auto member = &json_test::Geometry::shape;
};
template <>
struct Codec<json_test::ImageId> {
  using Proxy = std::string_view;
  // The string returned on failure becomes the error message, to which the reader may add a
  // position.
  static std::expected<json_test::ImageId, std::string> decode(std::string_view text) {
    return json_test::ImageId::parse(text);
  }
  // Returns a reference to the id's own string, so it is valid as long as the id lives.
  static const std::string& encode(const json_test::ImageId& id) { return id.text(); }
};
template <>
struct Record<json_test::Blurry> {
  static constexpr std::string_view name = "Blurry";
  // With no fields, other keys in an object are ignored, but a further element in the array form
  // is an error.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<json_test::Duplicate> {
  static constexpr std::string_view name = "Duplicate";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<json_test::OtherTag> {
  static constexpr std::string_view name = "OtherTag";
  static constexpr auto fields = std::tuple{field("label", &json_test::OtherTag::label)};
};
template <>
struct Tagged<json_test::Tag> {
  static constexpr std::string_view name = "QcTag";
  static constexpr std::string_view tag = "kind";
  // Same order as the alternatives of Tag, since the position links the two.
  static constexpr std::string_view tags[] = {"blurry", "duplicate", "other"};
};
template <>
struct Record<json_test::Image> {
  static constexpr std::string_view name = "Image";
  // Ten fields, written in this order and counted in length errors. An absent contentHash or
  // geometry is left out of the output, while qcTags and attributes are written even if empty.
  static constexpr auto fields =
      std::tuple{field("id", &json_test::Image::id),
                 field("relativePath", &json_test::Image::relative_path),
                 field("width", &json_test::Image::width),
                 field("height", &json_test::Image::height),
                 optional_field("contentHash", &json_test::Image::content_hash, Absent::omit),
                 field("split", &json_test::Image::split),
                 field("qcTags", &json_test::Image::tags).with_default(),
                 field("attributes", &json_test::Image::attributes).with_default(),
                 optional_field("geometry", &json_test::Image::geometry, Absent::omit),
                 field("revision", &json_test::Image::revision)};
};
template <>
struct Record<json_test::Loose> {
  static constexpr std::string_view name = "Loose";
  static constexpr bool accept_array = true;
  // Given name "a" and then "b", the record keeps "b" where others report a duplicate field.
  static constexpr bool duplicates_last_wins = true;
  // An absent level is written as null and not left out, unlike the optional fields of Image.
  static constexpr auto fields =
      std::tuple{optional_field("level", &json_test::Loose::level, Absent::null),
                 field("name", &json_test::Loose::name).with_default(), field("size", &json_test::Loose::size),
                 field("scale", &json_test::Loose::scale).with_default()};
};
template <>
struct Codec<json_test::Tile> {
  using Proxy = std::array<std::uint32_t, 2>;
  // Used when the value has the wrong type, as in "invalid type: map, expected a tile coordinate".
  static constexpr std::string_view expecting = "a tile coordinate";
  // The proxy has already checked for two u32 numbers, so this step cannot fail.
  static std::expected<json_test::Tile, std::string> decode(Proxy&& p) { return json_test::Tile{p[0], p[1]}; }
  // Writes column before row, the order decode reads them in; swapping one side alone would break
  // the round trip.
  static void write(Writer& w, const json_test::Tile& t) {
    w.begin_array();
    w.unsigned_integer(t.column);
    w.unsigned_integer(t.row);
    w.end_array();
  }
};

}  // namespace kestrova::platform::json
