#pragma once
// The report as one self-contained HTML page: counts, six distributions drawn as bars, and the
// findings with the most severe first.

#include <string>
#include <string_view>

#include "kestrova/reports/histogram.hpp"
#include "kestrova/reports/report.hpp"

namespace kestrova::reports::html {

// "&", "<", ">" and '"' as entities, ampersands first.
std::string escape_html(std::string_view text);

// One line: the title (written as given), the statistics and the bars, or "No data.".
std::string histogram_section(std::string_view title, const histogram::Histogram& h);

std::string to_html(const ReportData& report);

// Fixed point with one decimal, the exact value rounded to nearest with ties to even; "NaN",
// "inf", "-inf".
std::string one_decimal(double value);

}  // namespace kestrova::reports::html
