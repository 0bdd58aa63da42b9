/*
 * Parses one YOLO segmentation line into a class and polygon points, rejecting the whole line with
 * a message at the first check that fails.
 */
#include "kestrova/formats/yolo/segmentation.hpp"

#include <fmt/format.h>

#include "yolo/coordinates.hpp"

namespace kestrova::formats::yolo {

using coordinates::Fields;
using coordinates::read_numbers;

namespace segmentation {

std::expected<SegmentationLine, std::string>
parse_segmentation_line(std::string_view line,
                        const line_rules::ClassSet &classes) {
  const Fields fields(line);
  // A class and three points make 7 fields, and whole pairs keep the count odd; 8 would leave a
  // coordinate unpaired.
  if (fields.size() < 7 || fields.size() % 2 == 0)
    return std::unexpected(fmt::format(fmt::runtime(kColumns), fields.size()));
  auto cls = line_rules::read_class(fields[0], classes);
  if (!cls.error.empty())
    return std::unexpected(std::move(cls.error));
  SegmentationLine out{cls.id, {}};
  out.points.resize((fields.size() - 1) / 2);
  // Index 4 fills x of point 2, and index 5 its y.
  auto e = read_numbers(fields, [&](std::size_t i, double x) {
    auto &p = out.points[i / 2];
    (i % 2 == 0 ? p.x : p.y) = x;
  });
  if (!e.empty())
    return std::unexpected(std::move(e));
  return out;
}

} // namespace segmentation

} // namespace kestrova::formats::yolo
