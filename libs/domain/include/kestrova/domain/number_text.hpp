#pragma once
// How numbers read inside messages. Locale-free.

#include <string>

namespace kestrova::domain::number_text {

// The fewest digits that read back to the same value, never an exponent, no
// fraction for an integral value: 5, 0.5, -3, 1000000, 0.0000001, -0, NaN, inf,
// -inf.
std::string message_number(double value);

// The debug form of a float inside a record's debug text: shortest round trip
// with at least one fractional digit (3.0, 0.25), an exponent without "+" from
// 1e16 up and below 1e-4 (1e16, 2.5e-5), NaN, inf, -inf.
std::string debug_number(double value);

} // namespace kestrova::domain::number_text
