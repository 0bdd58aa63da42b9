#pragma once
// The findings of a report as CSV: a header line and one line per finding, each ended by a line
// feed. Fields that a spreadsheet would read as a formula are defused with a leading quote.

#include <string>
#include <string_view>

#include "kestrova/reports/report.hpp"

namespace kestrova::reports::csv {

inline constexpr std::string_view kHeader = "ruleId,severity,imagePath,imageId,annotationId,message,recommendation";

// "'" before a leading "=", "+", "-", "@", tab or carriage return; then quoted (inner quotes
// doubled) when it holds a line feed, carriage return, double quote or comma.
std::string escape_field(std::string_view value);

std::string to_csv(const ReportData& report);

}  // namespace kestrova::reports::csv
