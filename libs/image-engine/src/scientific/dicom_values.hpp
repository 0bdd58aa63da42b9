#pragma once
// Element lookups and value conversions over a GDCM data set, with our own texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <gdcmDataSet.h>
#include <gdcmTag.h>

namespace kestrova::image_engine::scientific::detail {

enum class ValueError : std::uint8_t { Missing, Invalid };

// "(0028,0010)"
std::string tag_text(const gdcm::Tag& tag);
// "No such data element with tag (0028,0010)".
std::string missing_element_text(const gdcm::Tag& tag);

// The element's first value as an integer: decimal text (white space and NUL around it
// ignored, an optional sign), or a binary integer of the element's VR (the standard VR when the
// file's VR is implicit).
std::expected<std::int64_t, ValueError> first_integer(const gdcm::DataSet& ds, const gdcm::Tag& tag);

// Unsigned 16-bit as the image attributes take it: text with an optional "+", or a binary
// value in 0..=65535.
std::expected<std::uint16_t, ValueError> first_u16(const gdcm::DataSet& ds, const gdcm::Tag& tag);

// Present with a value length other than zero.
bool has_value(const gdcm::DataSet& ds, const gdcm::Tag& tag);

// The text of a string element, white space and NUL trimmed; none when absent.
std::optional<std::string> trimmed_text(const gdcm::DataSet& ds, const gdcm::Tag& tag);

// The backslash-separated values of a decimal-string element (empty when absent); a value that
// does not read as a number fails.
std::expected<std::vector<double>, ValueError> decimal_values(const gdcm::DataSet& ds, const gdcm::Tag& tag);

}  // namespace kestrova::image_engine::scientific::detail
