#pragma once
// RFC 3339 date-times in UTC at nanosecond resolution, with no locale anywhere.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace kestrova::platform::time {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now();

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": the fewest of 0, 3, 6 or 9 digits that
// hold the value exactly.
std::string format_rfc3339(Timestamp t);

// Any RFC 3339 offset, converted to UTC. Also takes "t" or a space between date and time and
// "z" or "UTC" (any case) for the zero offset. Errors are the parser's messages, e.g.
// "input contains invalid characters", "premature end of input", "trailing input",
// "input is out of range".
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

// Local-calendar date "YYYY-MM-DD" of a UTC timestamp (used for daily file names).
std::string format_date_utc(Timestamp t);

}  // namespace kestrova::platform::time
