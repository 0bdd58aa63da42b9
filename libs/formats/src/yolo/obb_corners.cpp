/*
 * Deals with label corners that an oriented box may not reproduce exactly. One part measures how
 * far the fitted box lies from the corners, and a report gathers these results over many rows into
 * one message. The other part stores the corners in an annotation attribute with a copy of the
 * geometry, and gives them back only while that geometry is unchanged.
 */
#include "kestrova/formats/yolo/obb_corners.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kestrova/image_engine/conversions.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::formats::yolo::obb_corners {
namespace {

namespace json = platform::json;

}  // namespace

// The corners are fractions of the image size, stored as x, y pairs, and are scaled to pixels
// here. A geometry that is no oriented box gives a default result.
CornerFit fit_of(const NormalizedCorners& corners, const domain::Geometry& box, double width, double height) {
  CornerFit fit;
  const auto* oriented = box.get_if<domain::geometry::OrientedBox>();
  if (!oriented) return fit;
  const auto fitted = image_engine::conversions::obb_corners(*oriented);
  // The fitted corners may run the other way round or start elsewhere (a row listed
  // counter-clockwise gives the same rectangle): the best of the eight pairings counts.
  bool first = true;
  // Step 3 modulo 4 walks backwards: start 1 visits the fitted corners 1, 0, 3, 2.
  for (int start = 0; start < 4; ++start)
    for (int step : {1, 3}) {
      CornerFit pairing;
      for (int i = 0; i < 4; ++i) {
        const auto& f = fitted[static_cast<std::size_t>((start + step * i) % 4)];
        const double x = corners[2 * i] * width, y = corners[2 * i + 1] * height;
        pairing.largest_change_px = std::max(pairing.largest_change_px, std::hypot(f.x - x, f.y - y));
        // The tolerance applies to normalized values, not pixels. The negated form makes a NaN
        // count as outside it.
        if (!(std::abs(f.x / width - corners[2 * i]) <= kRectangleTolerance &&
              std::abs(f.y / height - corners[2 * i + 1]) <= kRectangleTolerance))
          pairing.rectangle = false;
      }
      // The first pairing is taken unconditionally, so the default values of the result never
      // compete with a measured one.
      if (first || pairing.largest_change_px < fit.largest_change_px) fit = pairing;
      first = false;
    }
  return fit;
}

// The annotation's geometry must be final before this call, as a later change makes the stored
// corners void. If any corner is not finite, the attributes stay as they were.
void remember_corners(domain::Annotation& annotation, const NormalizedCorners& corners) {
  json::Value values = json::Value::array();
  for (double v : corners) {
    if (!std::isfinite(v)) return;  // JSON cannot hold it
    values.push_back(v);
  }
  json::Value value = json::Value::object();
  value["geometry"] = domain::annotation::sorted_keys(json::to_value(annotation.geometry));
  value["normalized"] = std::move(values);
  annotation.attributes.insert_or_assign(std::string(domain::annotation::kYoloObbCornersAttribute), std::move(value));
}

// Any missing or malformed part gives no corners, so a caller needs its own way to derive them.
std::optional<NormalizedCorners> imported_corners(const domain::Annotation& annotation) {
  auto it = annotation.attributes.find(domain::annotation::kYoloObbCornersAttribute);
  if (it == annotation.attributes.end() || !it->second.is_object()) return std::nullopt;
  const json::Value& stored = it->second;
  auto normalized = stored.find("normalized");
  auto geometry = stored.find("geometry");
  if (normalized == stored.end() || geometry == stored.end() || !normalized->is_array() || normalized->size() != 8)
    return std::nullopt;
  NormalizedCorners corners{};
  for (std::size_t i = 0; i < corners.size(); ++i) {
    if (!(*normalized)[i].is_number()) return std::nullopt;
    corners[i] = (*normalized)[i].get<double>();
  }
  // An edited box no longer equals the stored copy, and its old corners must not be used for it.
  auto g = json::from_value<domain::Geometry>(*geometry);
  if (!g || !(*g == annotation.geometry)) return std::nullopt;
  return corners;
}

void RectangleReport::add(const CornerFit& fit, std::uint64_t line) {
  ++rows_;
  if (fit.rectangle) return;
  ++not_rectangles_;
  if (worst_line_ == 0 || fit.largest_change_px > largest_px_) {
    largest_px_ = fit.largest_change_px;
    worst_line_ = line;
  }
}

std::optional<std::string> RectangleReport::message() const {
  if (not_rectangles_ == 0) return std::nullopt;
  return fmt::format(fmt::runtime(kNotRectangles), not_rectangles_, rows_, fmt::format("{:.3f}", largest_px_),
                     worst_line_);
}

}  // namespace kestrova::formats::yolo::obb_corners
