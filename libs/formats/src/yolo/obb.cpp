/*
 * Reads a label line holding a class and four corner points, and separately turns four corners
 * into an oriented box. Both steps hand back an error text instead of throwing, and the box step
 * takes corners in any unit, since it only measures them.
 */
#include "kestrova/formats/yolo/obb.hpp"

#include <fmt/format.h>

#include <cmath>

#include "yolo/coordinates.hpp"

namespace kestrova::formats::yolo {

using coordinates::Fields;
using coordinates::read_numbers;

namespace obb {

std::expected<ObbLine, std::string>
parse_obb_line(std::string_view line, const line_rules::ClassSet &classes) {
  const Fields fields(line);
  // One class field plus four x, y pairs.
  if (fields.size() != 9)
    return std::unexpected(fmt::format(fmt::runtime(kColumns), fields.size()));
  auto cls = line_rules::read_class(fields[0], classes);
  if (!cls.error.empty())
    return std::unexpected(std::move(cls.error));
  ObbLine out{cls.id, {}};
  // Even indexes are x and odd ones y: index 5 sets y of corner 2.
  auto e = read_numbers(fields, [&](std::size_t i, double x) {
    auto &p = out.corners[i / 2];
    (i % 2 == 0 ? p.x : p.y) = x;
  });
  if (!e.empty())
    return std::unexpected(std::move(e));
  return out;
}

// The corner order matters. (0,0), (4,0), (4,2), (0,2) give centre (2,1), width 4, height 2 and
// angle 0; starting from (4,0) instead gives width 2, height 4 and angle 90. The last corner
// affects only the centre, so corners that form no rectangle are approximated.
std::expected<domain::Geometry, std::string>
corners_to_obb(const std::array<domain::geometry::Point, 4> &c) {
  const double cx = (((c[0].x + c[1].x) + c[2].x) + c[3].x) * 0.25;
  const double cy = (((c[0].y + c[1].y) + c[2].y) + c[3].y) * 0.25;
  const double width = std::sqrt((c[0].x - c[1].x) * (c[0].x - c[1].x) +
                                 (c[0].y - c[1].y) * (c[0].y - c[1].y));
  const double height = std::sqrt((c[1].x - c[2].x) * (c[1].x - c[2].x) +
                                  (c[1].y - c[2].y) * (c[1].y - c[2].y));
  const double angle =
      std::atan2(c[1].y - c[0].y, c[1].x - c[0].x) * 57.29577951308232;
  auto g = domain::Geometry::new_oriented_box(cx, cy, width, height, angle);
  if (!g)
    return std::unexpected(g.error().to_string());
  return std::move(*g);
}

} // namespace obb
} // namespace kestrova::formats::yolo
