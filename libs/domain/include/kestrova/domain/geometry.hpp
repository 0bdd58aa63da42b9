#pragma once
// The shape of an annotation, in image pixel coordinates: box, oriented box, polygon, mask or
// keypoints; in JSON an object tagged by "type".

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrova/domain/error.hpp"
#include "kestrova/platform/json_record.hpp"

namespace kestrova::domain::geometry {

struct Point {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A ring is closed implicitly: its last point joins its first.
using Ring = std::vector<Point>;

enum class KeypointVisibility : std::uint8_t { NotLabeled = 0, Occluded = 1, Visible = 2 };

struct Keypoint {
  double x = 0.0;
  double y = 0.0;
  KeypointVisibility visibility = KeypointVisibility::NotLabeled;
  friend bool operator==(const Keypoint&, const Keypoint&) = default;
};

// Where a mask's pixels are stored (tiles under `mask_id`), and which version of them.
struct MaskRef {
  std::string mask_id;
  std::uint64_t revision = 0;
  friend bool operator==(const MaskRef&, const MaskRef&) = default;
};

struct Box {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  friend bool operator==(const Box&, const Box&) = default;
};

// The width side runs along (cos θ, sin θ), the height side along (−sin θ, cos θ); the angle in
// degrees is kept as given.
struct OrientedBox {
  double cx = 0.0;
  double cy = 0.0;
  double width = 0.0;
  double height = 0.0;
  double angle_deg = 0.0;
  friend bool operator==(const OrientedBox&, const OrientedBox&) = default;
};

// Holes are decided by containment (see rings_area), not by ring order.
struct Polygon {
  std::vector<Ring> rings;
  friend bool operator==(const Polygon&, const Polygon&) = default;
};

// `width` and `height` are the mask canvas, which is the image size.
struct Mask {
  MaskRef mask_ref;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Mask&, const Mask&) = default;
};

// One entry per keypoint of the project's pose schema, in its order.
struct Keypoints {
  std::vector<Keypoint> points;
  friend bool operator==(const Keypoints&, const Keypoints&) = default;
};

struct BoundingBox {
  double min_x = 0.0;
  double min_y = 0.0;
  double max_x = 0.0;
  double max_y = 0.0;
  friend bool operator==(const BoundingBox&, const BoundingBox&) = default;
};

using GeometryVariant = std::variant<Box, OrientedBox, Polygon, Mask, Keypoints>;

// The five shapes, in declaration order (the variant index). Values built through the
// constructors are checked; values read from JSON are not.
struct Geometry : GeometryVariant {
  using Box = geometry::Box;
  using OrientedBox = geometry::OrientedBox;
  using Polygon = geometry::Polygon;
  using Mask = geometry::Mask;
  using Keypoints = geometry::Keypoints;

  using GeometryVariant::GeometryVariant;
  using GeometryVariant::operator=;
  Geometry() = default;

  // Finite position, finite width and height > 0.
  static std::expected<Geometry, DomainError> new_box(double x, double y, double width, double height);
  // Finite width and height > 0, then finite centre and angle.
  static std::expected<Geometry, DomainError> new_oriented_box(double cx, double cy, double width, double height,
                                                               double angle_deg);
  // At least one ring; each ring at least 3 points, all finite. The rings are kept unchanged.
  static std::expected<Geometry, DomainError> new_polygon(std::vector<Ring> rings);

  // min x, min y, max x, max y; nothing for a polygon without points or keypoints without a
  // placed point.
  std::optional<BoundingBox> bounding_box() const;

  const GeometryVariant& variant() const noexcept { return *this; }
  GeometryVariant& variant() noexcept { return *this; }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(variant());
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&variant());
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&variant());
  }

  friend bool operator==(const Geometry& a, const Geometry& b) { return a.variant() == b.variant(); }
};

// The JSON "type" tags, in variant order.
inline constexpr std::array<std::string_view, 5> kGeometryTags = {"box", "orientedBox", "polygon", "mask", "keypoints"};

// The "type" tag of a geometry's variant.
std::string_view type_tag(const Geometry& geometry);

// The text of a geometry inside a message: its variant name and every field, as in
// `OrientedBox { cx: 10.0, cy: 20.0, width: 4.0, height: 2.0, angle_deg: 30.0 }`.
std::string debug_text(const Geometry& geometry);

// Corners c − u − v, c + u − v, c + u + v, c − u + v of an oriented box.
std::array<Point, 4> oriented_box_corners(const OrientedBox& box);

// Area of a set of rings where a ring inside a strictly larger ring is a hole, and a ring inside
// a hole an island again; never negative.
double rings_area(std::span<const Ring> rings);

// Area of one ring by the shoelace formula; 0 below 3 points.
double ring_area(std::span<const Point> ring);

// Even-odd test of `p` against the edges of `ring`; a ring below 2 points contains nothing.
bool point_in_ring(Point p, std::span<const Point> ring);

// A mask id that names a folder of its own: ASCII letters, digits, '-' and '_', not empty.
bool is_well_formed_mask_id(std::string_view mask_id);

}  // namespace kestrova::domain::geometry

namespace kestrova::domain {
using geometry::Geometry;
}  // namespace kestrova::domain

namespace kestrova::platform::json {

template <>
struct Enum<domain::geometry::KeypointVisibility> {
  using E = domain::geometry::KeypointVisibility;
  static constexpr EnumText<E> values[] = {
      {E::NotLabeled, "notLabeled"}, {E::Occluded, "occluded"}, {E::Visible, "visible"}};
};

template <>
struct Record<domain::geometry::Point> {
  using T = domain::geometry::Point;
  static constexpr std::string_view name = "Point";
  static constexpr auto fields = std::tuple{field("x", &T::x), field("y", &T::y)};
};

template <>
struct Record<domain::geometry::Keypoint> {
  using T = domain::geometry::Keypoint;
  static constexpr std::string_view name = "Keypoint";
  static constexpr auto fields = std::tuple{field("x", &T::x), field("y", &T::y), field("visibility", &T::visibility)};
};

template <>
struct Record<domain::geometry::MaskRef> {
  using T = domain::geometry::MaskRef;
  static constexpr std::string_view name = "MaskRef";
  static constexpr auto fields = std::tuple{field("maskId", &T::mask_id), field("revision", &T::revision)};
};

template <>
struct Record<domain::geometry::Box> {
  using T = domain::geometry::Box;
  static constexpr std::string_view name = "Box";
  static constexpr auto fields =
      std::tuple{field("x", &T::x), field("y", &T::y), field("width", &T::width), field("height", &T::height)};
};

template <>
struct Record<domain::geometry::OrientedBox> {
  using T = domain::geometry::OrientedBox;
  static constexpr std::string_view name = "OrientedBox";
  static constexpr auto fields =
      std::tuple{field("cx", &T::cx), field("cy", &T::cy), field("width", &T::width), field("height", &T::height),
                 field("angleDeg", &T::angle_deg).alias("angle_deg")};
};

template <>
struct Record<domain::geometry::Polygon> {
  using T = domain::geometry::Polygon;
  static constexpr std::string_view name = "Polygon";
  static constexpr auto fields = std::tuple{field("rings", &T::rings)};
};

template <>
struct Record<domain::geometry::Mask> {
  using T = domain::geometry::Mask;
  static constexpr std::string_view name = "Mask";
  static constexpr auto fields = std::tuple{field("maskRef", &T::mask_ref).alias("mask_ref"), field("width", &T::width),
                                            field("height", &T::height)};
};

template <>
struct Record<domain::geometry::Keypoints> {
  using T = domain::geometry::Keypoints;
  static constexpr std::string_view name = "Keypoints";
  static constexpr auto fields = std::tuple{field("points", &T::points)};
};

template <>
struct Tagged<domain::geometry::Geometry> {
  static constexpr std::string_view name = "Geometry";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 5> tags = domain::geometry::kGeometryTags;
};

}  // namespace kestrova::platform::json
