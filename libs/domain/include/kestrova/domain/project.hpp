#pragma once
// What a project annotates: its classes, the keypoint layout of a pose project, and the kinds of
// geometry it carries.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/platform/json_record.hpp"

namespace kestrova::domain::project {

struct ClassDef {
  ClassId id = 0;
  std::string name;
  std::string color;  // written as "#RRGGBB" in upper case; any text is read
  friend bool operator==(const ClassDef&, const ClassDef&) = default;
};

// A skeleton line between two keypoint indices counted from 0.
using PoseEdge = std::pair<std::uint32_t, std::uint32_t>;

struct PoseSchema {
  std::uint32_t keypoint_count = 0;
  std::vector<std::string> labels;  // one per keypoint
  std::vector<PoseEdge> edges;

  // Checks, in order: a count of at least 1, one label per keypoint, both edge ends below the
  // count. Values read from JSON are taken unchecked.
  static std::expected<PoseSchema, DomainError> make(std::uint32_t keypoint_count, std::vector<std::string> labels,
                                                     std::vector<PoseEdge> edges);

  friend bool operator==(const PoseSchema&, const PoseSchema&) = default;
};

// Where the dataset came from.
struct ProjectSource {
  std::string root;
  std::string format;  // the source format chosen at import, such as "yolo_detection"
  std::string images_path;
  std::optional<std::string> labels_path;
  std::optional<std::string> coco_path;
  std::optional<std::string> yaml_path;
  friend bool operator==(const ProjectSource&, const ProjectSource&) = default;
};

enum class Capability : std::uint8_t { Box, Polygon, Mask, Keypoints, OrientedBox };

// "box", "polygon", "mask", "keypoints", "obb".
std::string_view to_text(Capability capability);
std::optional<Capability> capability_from_text(std::string_view text);

}  // namespace kestrova::domain::project

namespace kestrova::domain {
using project::Capability;
using project::ClassDef;
using project::PoseSchema;
using project::ProjectSource;
}  // namespace kestrova::domain

namespace kestrova::platform::json {

template <>
struct Enum<domain::project::Capability> {
  using E = domain::project::Capability;
  static constexpr EnumText<E> values[] = {{E::Box, "box"},
                                           {E::Polygon, "polygon"},
                                           {E::Mask, "mask"},
                                           {E::Keypoints, "keypoints"},
                                           {E::OrientedBox, "obb"}};
};

template <>
struct Record<domain::project::ClassDef> {
  using T = domain::project::ClassDef;
  static constexpr std::string_view name = "ClassDef";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("name", &T::name), field("color", &T::color)};
};

template <>
struct Record<domain::project::PoseSchema> {
  using T = domain::project::PoseSchema;
  static constexpr std::string_view name = "PoseSchema";
  static constexpr auto fields =
      std::tuple{field("keypointCount", &T::keypoint_count), field("labels", &T::labels), field("edges", &T::edges)};
};

}  // namespace kestrova::platform::json
