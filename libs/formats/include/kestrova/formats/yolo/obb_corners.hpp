#pragma once
// The corners of an oriented-box row kept from import to export: the import fits a rectangle to
// four corners that need not form one, so the row's own eight values are stored beside the
// fitted geometry and written back unchanged while that geometry is untouched.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/geometry.hpp"

namespace kestrova::formats::yolo::obb_corners {

// x1 y1 … x4 y4 as fractions of the image, in row order.
using NormalizedCorners = std::array<double, 8>;

// A fitted value further than this from the row's own is a change the export would show.
inline constexpr double kRectangleTolerance = 0.000001;

inline constexpr std::string_view kNotRectangles =
    "{} of {} oriented-box rows are not rectangles; the fitted rectangle moves a corner by up to {} px (line {}); "
    "unedited boxes are exported with their original corners";

// How far the fitted box lies from the row's corners, each paired with a fitted corner in the
// order round the box that fits best.
struct CornerFit {
  double largest_change_px = 0.0;  // the largest distance between a corner and its fitted one
  bool rectangle = true;           // no fitted value is further than the tolerance from the row's
};

// `box` is the oriented box fitted to `corners` on an image of `width` × `height` pixels.
CornerFit fit_of(const NormalizedCorners& corners, const domain::Geometry& box, double width, double height);

// Stores the corners with a copy of the annotation's geometry, replacing an earlier value;
// nothing when a value is not finite.
void remember_corners(domain::Annotation& annotation, const NormalizedCorners& corners);

// The stored corners while the annotation's geometry is still exactly the stored one.
std::optional<NormalizedCorners> imported_corners(const domain::Annotation& annotation);

// The rows of one label file that are not rectangles, told in one remark.
class RectangleReport {
 public:
  void add(const CornerFit& fit, std::uint64_t line);
  // The remark, when some row was not a rectangle, and the line of its largest change.
  std::optional<std::string> message() const;
  std::uint64_t worst_line() const { return worst_line_; }

 private:
  std::uint64_t rows_ = 0;
  std::uint64_t not_rectangles_ = 0;
  double largest_px_ = 0.0;
  std::uint64_t worst_line_ = 0;
};

}  // namespace kestrova::formats::yolo::obb_corners
