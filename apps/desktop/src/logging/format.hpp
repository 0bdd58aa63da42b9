#pragma once
// The two renderings of an event: a JSON line for the daily files and a human-readable line.

#include <span>
#include <string>

#include "kestrova/platform/log.hpp"
#include "kestrova/platform/time.hpp"
#include "logging/span.hpp"

namespace kestrova::desktop::logging {

// "2026-12-14T17:05:09.123456Z": always six fraction digits.
std::string format_timestamp(platform::time::Timestamp t);

// {"timestamp","level","fields":{"message",…},"target","span","spans"} and a line feed; the two
// span keys only inside a span.
std::string json_line(const platform::log::Event& event, std::span<const SpanRecord> spans,
                      platform::time::Timestamp at);

// timestamp LEVEL span{a=1}:inner: target: message key=value…, and a line feed.
std::string human_line(const platform::log::Event& event, std::span<const SpanRecord> spans,
                       platform::time::Timestamp at, bool colour);

}  // namespace kestrova::desktop::logging
