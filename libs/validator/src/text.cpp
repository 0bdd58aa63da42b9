#include "text.hpp"

#include <charconv>
#include <cmath>

namespace kestrova::validator::text {

std::string fixed(double value, int precision) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // to_chars with a precision is correctly rounded from the exact binary value, ties to even,
  // and independent of the locale. 1e308 with two decimals needs 312 characters.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
  if (result.ec != std::errc{}) return num(value);
  return std::string(buffer, result.ptr);
}

Value number(double value) { return std::isfinite(value) ? Value(value) : Value(nullptr); }

std::string joined(std::span<const std::uint64_t> values, std::string_view open, std::string_view close) {
  std::string out(open);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  out += close;
  return out;
}

}  // namespace kestrova::validator::text
