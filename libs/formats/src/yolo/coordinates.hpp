#pragma once
// The coordinate fields shared by the detection, segmentation and oriented-box
// parsers.

#include <fmt/format.h>

#include <string>

#include "kestrova/formats/yolo/detection.hpp"
#include "kestrova/formats/yolo/line_rules.hpp"

namespace kestrova::formats::yolo::coordinates {

using line_rules::Fields;

// Reads fields [1, n) into `out(index, value)`; the message of the first that
// is not a number.
template <class Out> std::string read_numbers(const Fields &fields, Out out) {
  for (std::size_t i = 1; i < fields.size(); ++i) {
    auto v = line_rules::parse_number(fields[i]);
    if (!v)
      return fmt::format(fmt::runtime(detection::kCoordinateInvalid),
                         line_rules::quote_field(fields[i]));
    out(i - 1, *v);
  }
  return {};
}

} // namespace kestrova::formats::yolo::coordinates
