#pragma once
// Object boxes of pose rows: checking and snapping a read box, keeping it on
// the annotation from import to export, and building one around the keypoints
// when none survives.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/geometry.hpp"
#include "kestrova/domain/pose_export.hpp"
#include "kestrova/domain/project.hpp"

namespace kestrova::formats::yolo::pose_box {

using domain::pose_export::PoseBoxSettings;

// Centre x, centre y, width, height as fractions of the image.
using NormalizedBox = std::array<double, 4>;

inline constexpr std::string_view kBoxNotFinite =
    "box must have finite coordinates and positive width and height";
inline constexpr std::string_view kBoxOutside = "box extends outside the image";
inline constexpr std::string_view kBoxNotNumber =
    "box coordinate is not a number";
inline constexpr std::string_view kRoundsToZero =
    "box is invalid after six-decimal serialization: dimension rounds to zero";
inline constexpr std::string_view kAfterSerialization =
    "box is invalid after six-decimal serialization: {}";
inline constexpr std::string_view kSettingsUnusable =
    "Minimum box width and height must both be finite and positive";
inline constexpr std::string_view kImageDimensions =
    "image dimensions must be positive";
inline constexpr std::string_view kNotKeypoints =
    "annotation is not keypoint geometry";
inline constexpr std::string_view kKeypointCount =
    "expected {} keypoints, got {}";
inline constexpr std::string_view kKeypointsOutside =
    "labeled keypoints must be finite and inside the image";
inline constexpr std::string_view kNoLabeledPoints =
    "annotation has no labeled points";
inline constexpr std::string_view kNeedSettings =
    "no stored or recoverable object box; enter both Minimum box width (px) "
    "and Minimum box height (px) under "
    "Pose object boxes";
inline constexpr std::string_view kMinimumExceedsImage =
    "minimum pose box dimensions exceed this image";

// What became of the object box of a pose line.
struct PoseBoxLoad {
  enum class Kind : std::uint8_t { Valid, Snapped, Invalid };
  Kind kind = Kind::Invalid;
  NormalizedBox box{}; // Valid: as read; Snapped: clipped to the image
  std::string message; // Invalid only

  static PoseBoxLoad valid(NormalizedBox b) { return {Kind::Valid, b, {}}; }
  static PoseBoxLoad snapped(NormalizedBox b) { return {Kind::Snapped, b, {}}; }
  static PoseBoxLoad invalid(std::string m) {
    return {Kind::Invalid, {}, std::move(m)};
  }
  friend bool operator==(const PoseBoxLoad &, const PoseBoxLoad &) = default;
};

// The stored record of the attribute `kestrova.yoloPose.box.v1`.
struct ImportedBox {
  NormalizedBox normalized{};
  domain::Geometry geometry;
  friend bool operator==(const ImportedBox &, const ImportedBox &) = default;
};

// Nothing on success, else one of the two box messages; edges get a tolerance
// of 0.000001.
std::optional<std::string> validate_box(const NormalizedBox &box);

// The box as read, snapped onto the image when it overshoots an edge by at most
// half a pixel, or invalid with the first check's message.
PoseBoxLoad load_box(const NormalizedBox &box, double image_width,
                     double image_height);

// Stores the box with a copy of the annotation's geometry, replacing an earlier
// value.
void remember_box(domain::Annotation &annotation, const NormalizedBox &box);

// The stored box while the geometry is still the imported one and the box still
// valid.
std::optional<NormalizedBox> imported_box(const domain::Annotation &annotation);

struct Axis {
  double centre = 0;
  double size = 0;
  friend bool operator==(const Axis &, const Axis &) = default;
};
// One axis aligned outwards to whole millionths of the dimension (an even
// number of them), so that centre and size print exactly with six decimals.
std::expected<Axis, std::string> representable_axis(double offset, double size,
                                                    double dimension);

// The box to write for a keypoint annotation: the candidate when given, else
// one grown around the labelled points to the minimum size; checked as computed
// and as printed.
std::expected<NormalizedBox, std::string>
resolve_box(std::uint32_t image_width, std::uint32_t image_height,
            const domain::Geometry &geometry, std::uint32_t keypoint_count,
            const std::optional<PoseBoxSettings> &settings,
            const std::optional<NormalizedBox> &candidate);

// The domain's own check of the schema; its text on failure.
std::expected<void, std::string>
validate_schema(const domain::PoseSchema &schema);

// The median width and height of the known boxes, rounded to a tenth of a
// pixel.
std::optional<PoseBoxSettings>
suggest_settings(std::vector<std::pair<double, double>> sizes);

// True when both numbers are finite and greater than 0.
bool usable(const PoseBoxSettings &settings);

} // namespace kestrova::formats::yolo::pose_box
