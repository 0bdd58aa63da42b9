#pragma once
// The message of a COCO text that the JSON reader refused. Some writers put NaN or Infinity where
// JSON has no such number; a fault at one of them says so, as the reader's own text does not.

#include <string>
#include <string_view>

#include "kestrova/platform/json_error.hpp"

namespace kestrova::formats::coco {

inline constexpr std::string_view kNonFiniteNumber = "{} ({} is not a number JSON can hold; write null or a number)";

// The reader's text with its place, and the note above when the fault lies at NaN or Infinity.
std::string parse_failure_text(std::string_view text, const platform::json::Error& error);

}  // namespace kestrova::formats::coco
