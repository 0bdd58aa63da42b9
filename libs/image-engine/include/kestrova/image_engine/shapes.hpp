#pragma once
// The shape values the engine converts to and from: the domain's geometry types, named
// here once so the engine's code reads the same whichever module it is in.

#include <vector>

#include "kestrova/domain/geometry.hpp"

namespace kestrova::image_engine {

using Point = domain::geometry::Point;
// Closed implicitly from its last point to its first.
using Ring = domain::geometry::Ring;
using Rings = std::vector<Ring>;
using Box = domain::geometry::Box;
using OrientedBox = domain::geometry::OrientedBox;

}  // namespace kestrova::image_engine
