/*
 * Renders one log event, with the spans around it, as a single line in two forms: a JSON object
 * for machines and a text line, optionally coloured, for people. Both take the time from
 * format_timestamp and end in a line feed. Field values go through the same dump, except that the
 * text form writes strings without quotes.
 */
#include "logging/format.hpp"

#include <fmt/format.h>

#include <chrono>

namespace kestrova::desktop::logging {
namespace log = platform::log;
namespace {

using Json = nlohmann::ordered_json;

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw
// and lose the line. The indent of -1 keeps the output on one line.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json span_json(const SpanRecord& s) {
  Json j = Json::object();
  j["name"] = s.name;
  for (const auto& [k, v] : s.fields) j[k] = v;
  return j;
}

// A text value as it is (no quotes), anything else as JSON.
std::string value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : dump(v); }

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::Trace: return "\x1b[35m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Error: return "\x1b[31m";
    case log::Level::Off: break;
  }
  return "";
}

}  // namespace

std::string format_timestamp(platform::time::Timestamp t) {
  using namespace std::chrono;
  auto micros = time_point_cast<microseconds>(t);
  // floor rounds down even before 1970, so the time of day is never negative: one second before
  // the epoch gives 1969-12-31T23:59:59.000000Z.
  auto day = floor<days>(micros);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

std::string json_line(const log::Event& event, std::span<const SpanRecord> spans, platform::time::Timestamp at) {
  Json line = Json::object();
  line["timestamp"] = format_timestamp(at);
  line["level"] = std::string(log::level_name(event.level));
  Json fields = Json::object();
  fields["message"] = event.message;
  for (const auto& [k, v] : event.fields) fields[k] = v;
  line["fields"] = std::move(fields);
  line["target"] = event.target;
  if (!spans.empty()) {
    // The last span appears twice, alone under "span" and again at the end of "spans"; without
    // spans both keys are left out.
    line["span"] = span_json(spans.back());
    Json all = Json::array();
    for (const auto& s : spans) all.push_back(span_json(s));
    line["spans"] = std::move(all);
  }
  std::string out = dump(line);
  out += '\n';
  return out;
}

std::string human_line(const log::Event& event, std::span<const SpanRecord> spans, platform::time::Timestamp at,
                       bool colour) {
  // Without colour these are empty, so the same format strings produce plain text.
  const std::string_view dim = colour ? "\x1b[2m" : "";
  const std::string_view bold = colour ? "\x1b[1m" : "";
  const std::string_view italic = colour ? "\x1b[3m" : "";
  const std::string_view reset = colour ? "\x1b[0m" : "";
  std::string out = fmt::format("{}{}{} {}{:>5}{} ", dim, format_timestamp(at), reset,
                                colour ? level_colour(event.level) : "", log::level_name(event.level), reset);
  // Spans job with id=7 and scan, target desktop, message "done" and field n=3 give
  // "job{id=7}:scan: desktop: done n=3" after the time and level.
  for (const auto& s : spans) {
    out += fmt::format("{}{}{}", bold, s.name, reset);
    if (!s.fields.empty()) {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : s.fields) {
        out += fmt::format("{}{}{}={}", first ? "" : " ", italic, k, value_text(v));
        first = false;
      }
      // The reset comes before the closing brace because the fields above switch italics on
      // without switching them off.
      out += fmt::format("{}}}", reset);
    }
    out += ':';
  }
  if (!spans.empty()) out += ' ';
  out += fmt::format("{}{}:{} {}", dim, event.target, reset, event.message);
  for (const auto& [k, v] : event.fields) out += fmt::format(" {}{}{}={}", italic, k, reset, value_text(v));
  out += '\n';
  return out;
}

}  // namespace kestrova::desktop::logging
