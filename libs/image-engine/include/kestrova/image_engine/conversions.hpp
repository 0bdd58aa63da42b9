#pragma once
// Annotation shapes to pixel masks and back: boxes, oriented boxes and polygon rings to
// MaskTiles, a mask to its box or minimum-area oriented box, points to an oriented box.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrova/image_engine/mask.hpp"
#include "kestrova/image_engine/shapes.hpp"

namespace kestrova::image_engine::conversions {

// Every canvas pixel whose square overlaps the box with positive area.
mask::MaskTiles box_to_mask(std::uint32_t image_width, std::uint32_t image_height, const Box& box);
// Even-odd over all rings; rings of fewer than three points are ignored.
mask::MaskTiles rings_to_mask(const Rings& rings, std::uint32_t image_width, std::uint32_t image_height);
// One ring of four points in the order given (the corners of an oriented box).
mask::MaskTiles polygon_to_mask(const std::array<Point, 4>& corners, std::uint32_t image_width,
                                std::uint32_t image_height);

// At angle 0: top-left, top-right, bottom-right, bottom-left.
std::array<Point, 4> obb_corners(const OrientedBox& box);

// On pixel edges, just covering every set pixel.
std::optional<Box> mask_to_box(const mask::MaskTiles& mask);
// The smallest rotated box enclosing the pixel squares.
std::optional<OrientedBox> mask_to_obb(const mask::MaskTiles& mask);
// None for fewer than three points or when they all lie on one line.
std::optional<OrientedBox> points_to_obb(std::span<const Point> points);

// Monotone chain; starts at the least point (x, then y) and runs clockwise on screen.
// Collinear points are dropped.
std::vector<Point> convex_hull(std::span<const Point> points);
// Tries each hull edge as the box direction; the first of equal areas wins. Width and
// height are at least 1. Meant for hulls of at least three points; no points give a unit
// box at the origin.
OrientedBox min_area_rect(std::span<const Point> hull);

}  // namespace kestrova::image_engine::conversions
