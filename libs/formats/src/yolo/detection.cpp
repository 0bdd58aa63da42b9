/*
 * Parses one detection label line, a class followed by four numbers, and reports the first problem
 * found: column count, then class, then numbers.
 */
#include "kestrova/formats/yolo/detection.hpp"

#include <fmt/format.h>

#include "yolo/coordinates.hpp"

namespace kestrova::formats::yolo {

using coordinates::Fields;
using coordinates::read_numbers;

namespace detection {

std::expected<DetectionLine, std::string>
parse_detection_line(std::string_view line,
                     const line_rules::ClassSet &classes) {
  const Fields fields(line);
  if (fields.size() != 5)
    return std::unexpected(fmt::format(fmt::runtime(kColumns), fields.size()));
  auto cls = line_rules::read_class(fields[0], classes);
  if (!cls.error.empty())
    return std::unexpected(std::move(cls.error));
  // The count check above keeps the index within 0 to 3, and a successful read fills all four.
  double v[4];
  if (auto e = read_numbers(fields, [&](std::size_t i, double x) { v[i] = x; });
      !e.empty())
    return std::unexpected(std::move(e));
  return DetectionLine{cls.id, v[0], v[1], v[2], v[3]};
}

} // namespace detection

} // namespace kestrova::formats::yolo
