#pragma once
// Float-to-integer conversions that are defined for every input.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kestrova::image_engine::detail {

// Truncates towards zero, saturating at the int32 range; NaN gives 0.
inline std::int32_t saturate_i32(double v) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<std::int32_t>(v);
}

inline std::int32_t floor_i32(double v) { return saturate_i32(std::floor(v)); }
inline std::int32_t ceil_i32(double v) { return saturate_i32(std::ceil(v)); }
// Halfway cases go away from zero (std::round).
inline std::int32_t round_i32(double v) { return saturate_i32(std::round(v)); }

inline std::int32_t clamp_to_i32(std::int64_t v) {
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// A key whose signed order is the IEEE 754 total order of the double.
inline std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

}  // namespace kestrova::image_engine::detail
