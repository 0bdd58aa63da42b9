#pragma once
// Polygon outlines of a mask: one outer ring per 8-connected component, largest component
// first, traced through boundary pixel centres and simplified with Douglas-Peucker.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "kestrova/image_engine/mask.hpp"
#include "kestrova/image_engine/shapes.hpp"

namespace kestrova::image_engine::conversions {

// The tolerance of the mask outline command, in pixels.
inline constexpr double kOutlineTolerance = 1.5;

// Only set pixels inside the canvas are outlined; holes are not. A tolerance of 0, below 0
// or NaN keeps the traced points. None when no ring results.
std::optional<Rings> mask_to_polygons(const mask::MaskTiles& mask, double tolerance);
// The ring of the largest component.
std::optional<Ring> mask_to_polygon(const mask::MaskTiles& mask, double tolerance);

// Douglas-Peucker over the open chain points[first..last]; both ends always stay. A point
// splits the chain only when strictly farther than the tolerance from the chord; of equal
// distances the first wins. Indexes past the end give an empty list.
std::vector<Point> simplify_segment(std::span<const Point> points, std::size_t first, std::size_t last,
                                    double tolerance);

}  // namespace kestrova::image_engine::conversions
