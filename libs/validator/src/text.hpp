#pragma once
// Internal: how numbers read inside messages and evidence.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kestrova/domain/number_text.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::validator::text {

using Value = platform::json::Value;

// `{}`: shortest round trip, no exponent.
inline std::string num(double value) { return domain::number_text::message_number(value); }
inline std::string num(std::uint64_t value) { return std::to_string(value); }

// `{:.N}`: fixed, N digits after the point, the exact value rounded to nearest, ties to even.
std::string fixed(double value, int precision);

// A JSON number, or null when not finite.
Value number(double value);

// "[1, 4]" / "{1, 3}"
std::string joined(std::span<const std::uint64_t> values, std::string_view open, std::string_view close);

}  // namespace kestrova::validator::text
