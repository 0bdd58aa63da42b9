/*
 * Turns one YOLO pose label line into a class, normalised keypoints and a box result. Field count,
 * class and keypoints are checked first, and a fault there rejects the whole line with a message.
 * The box is read last, through load_box, and a fault in it is carried in the returned line.
 */
#include "kestrova/formats/yolo/pose.hpp"

#include <fmt/format.h>

#include <cmath>

namespace kestrova::formats::yolo::pose {

using domain::geometry::Keypoint;
using domain::geometry::KeypointVisibility;
using line_rules::parse_number;
using line_rules::quote_field;

std::expected<PoseLine, std::string>
parse_pose_line(std::string_view line, const line_rules::ClassSet &classes,
                std::uint32_t keypoint_count, double image_width,
                double image_height) {
  const line_rules::Fields fields(line);
  // Class, four box numbers, then x, y and visibility per keypoint: 17 keypoints need 5 + 51 = 56
  // fields. Widening before the multiplication keeps a huge count from wrapping round to a small
  // one.
  const std::uint64_t expected =
      5 + 3 * static_cast<std::uint64_t>(keypoint_count);
  if (fields.size() != expected)
    return std::unexpected(fmt::format(fmt::runtime(kColumns), expected,
                                       keypoint_count, fields.size()));
  auto cls = line_rules::read_class(fields[0], classes);
  if (!cls.error.empty())
    return std::unexpected(std::move(cls.error));

  PoseLine out{cls.id, {}, {}};
  out.keypoints.reserve(keypoint_count);
  for (std::uint32_t k = 0; k < keypoint_count; ++k) {
    const std::size_t base = 5 + 3 * static_cast<std::size_t>(k);
    auto x = parse_number(fields[base]);
    if (!x)
      return std::unexpected(
          fmt::format(fmt::runtime(kKeypointX), quote_field(fields[base])));
    auto y = parse_number(fields[base + 1]);
    if (!y)
      return std::unexpected(
          fmt::format(fmt::runtime(kKeypointY), quote_field(fields[base + 1])));
    auto v = parse_number(fields[base + 2]);
    if (!v)
      return std::unexpected(fmt::format(fmt::runtime(kVisibilityNotNumber),
                                         quote_field(fields[base + 2])));
    // Visibility 0 discards the coordinates: they must still parse as numbers, but the 0..1 check
    // is not applied to them.
    if (*v == 0.0) {
      out.keypoints.push_back(
          Keypoint{0.0, 0.0, KeypointVisibility::NotLabeled});
      continue;
    }
    if (*v != 1.0 && *v != 2.0)
      return std::unexpected(fmt::format(fmt::runtime(kVisibilityValue),
                                         line_rules::message_number(*v)));
    const bool in_range = std::isfinite(*x) && std::isfinite(*y) && *x >= 0.0 &&
                          *x <= 1.0 && *y >= 0.0 && *y <= 1.0;
    if (!in_range)
      return std::unexpected(fmt::format(fmt::runtime(kLabeledRange), k + 1));
    out.keypoints.push_back(Keypoint{*x, *y,
                                     *v == 1.0 ? KeypointVisibility::Occluded
                                               : KeypointVisibility::Visible});
  }

  // From here a fault no longer rejects the line: the keypoints are returned with an invalid box,
  // and the caller must look at the box's kind.
  NormalizedBox box{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto b = parse_number(fields[1 + i]);
    if (!b) {
      out.box = PoseBoxLoad::invalid(std::string(pose_box::kBoxNotNumber));
      return out;
    }
    box[i] = *b;
  }
  out.box = load_box(box, image_width, image_height);
  return out;
}

} // namespace kestrova::formats::yolo::pose
