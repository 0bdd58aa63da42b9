/*
 * Turns nanosecond timestamps into RFC 3339 text in UTC and reads such text back. The parser walks
 * one Cursor over the input through small readers that advance it or return an error text, and the
 * first failure ends the parse. Ranges of the date and time fields are checked after the whole
 * text has been read, so a malformed tail is reported ahead of a month of 13. The separator and
 * zone forms accepted are wider than what the formatter writes.
 */
#include "kestrova/platform/time.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace kestrova::platform::time {
namespace {

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

using std::chrono::days;
using std::chrono::nanoseconds;

// Reading position in the text being parsed. peek() does no bounds check, so done() has to be
// tested first.
struct Cursor {
  std::string_view s;
  std::size_t pos = 0;
  bool done() const { return pos >= s.size(); }
  char peek() const { return s[pos]; }
};

// Reads exactly n digits; an error text when they are not there.
std::expected<int, std::string_view> digits(Cursor& c, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (c.done()) return std::unexpected(kTooShort);
    char ch = c.peek();
    if (ch < '0' || ch > '9') return std::unexpected(kInvalid);
    v = v * 10 + (ch - '0');
    ++c.pos;
  }
  return v;
}

std::expected<void, std::string_view> literal(Cursor& c, char want) {
  if (c.done()) return std::unexpected(kTooShort);
  if (c.peek() != want) return std::unexpected(kInvalid);
  ++c.pos;
  return {};
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Timestamp now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(Timestamp t) {
  // floor rather than a truncating cast keeps the time of day non-negative before 1970: -1 ns
  // falls on 1969-12-31 with a rest of 23:59:59.999999999.
  auto day = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{day};
  auto rest = t - day;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(rest);
  auto nanos = (rest - secs).count();
  auto s = secs.count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), s / 3600,
                                (s / 60) % 60, s % 60);
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives .500,
  // 1500 gives .000001500, and a whole second has no fraction at all.
  if (nanos != 0) {
    if (nanos % 1000000 == 0)
      out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      out += fmt::format(".{:06}", nanos / 1000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

std::string format_date_utc(Timestamp t) {
  std::chrono::year_month_day ymd{std::chrono::floor<days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  auto fail = [](std::string_view m) { return std::unexpected(std::string(m)); };
  auto year = digits(c, 4);
  if (!year) return fail(year.error());
  if (auto r = literal(c, '-'); !r) return fail(r.error());
  auto month = digits(c, 2);
  if (!month) return fail(month.error());
  if (auto r = literal(c, '-'); !r) return fail(r.error());
  auto day = digits(c, 2);
  if (!day) return fail(day.error());
  if (c.done()) return fail(kTooShort);
  if (char sep = c.peek(); sep == 'T' || sep == 't' || sep == ' ')
    ++c.pos;
  else
    return fail(kInvalid);
  auto hour = digits(c, 2);
  if (!hour) return fail(hour.error());
  if (auto r = literal(c, ':'); !r) return fail(r.error());
  auto minute = digits(c, 2);
  if (!minute) return fail(minute.error());
  if (auto r = literal(c, ':'); !r) return fail(r.error());
  auto second = digits(c, 2);
  if (!second) return fail(second.error());

  std::int64_t nanos = 0;
  if (!c.done() && c.peek() == '.') {
    ++c.pos;
    int count = 0;
    while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
      // Digits past the ninth are below the resolution and dropped.
      if (count < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++count;
      ++c.pos;
    }
    // A point needs at least one digit after it: "12:00:00." is too short, "12:00:00.Z" has an
    // invalid character.
    if (count == 0) return fail(c.done() ? kTooShort : kInvalid);
    // Scales a short fraction up to nanoseconds: ".25" leaves nanos at 25 with count 2, and seven
    // multiplications make it 250000000. With nine or more digits the loop does not run.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  int offset_minutes = 0;
  if (c.done()) return fail(kTooShort);
  char o = c.peek();
  if (o == 'Z' || o == 'z') {
    ++c.pos;
  } else if (lower(o) == 'u') {
    // The length is checked before the two bytes after the "u" are looked at by index.
    if (c.s.size() - c.pos < 3) return fail(kTooShort);
    if (lower(c.s[c.pos + 1]) != 't' || lower(c.s[c.pos + 2]) != 'c') return fail(kInvalid);
    c.pos += 3;
  } else if (o == '+' || o == '-') {
    ++c.pos;
    auto oh = digits(c, 2);
    if (!oh) return fail(oh.error());
    // The colon is optional, so "+05:30" and "+0530" both give 330 minutes.
    if (!c.done() && c.peek() == ':') ++c.pos;
    auto om = digits(c, 2);
    if (!om) return fail(om.error());
    if (*oh > 23 || *om > 59) return fail(kOutOfRange);
    offset_minutes = (*oh * 60 + *om) * (o == '-' ? -1 : 1);
  } else {
    return fail(kInvalid);
  }
  if (!c.done()) return fail(kTooLong);

  // Second 60 is let through in any minute, not just at 23:59. The day is left to ymd.ok(), which
  // knows month lengths and leap years and so refuses 30 February.
  if (*month < 1 || *month > 12 || *hour > 23 || *minute > 59 || *second > 60) return fail(kOutOfRange);
  std::chrono::year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                  std::chrono::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok()) return fail(kOutOfRange);
  // A leap second counts as the second after :59.
  std::int64_t sec = *second;
  // The extra second is carried in nanos, so 23:59:60 comes out as 00:00:00 of the next day, and
  // 23:59:60.5 as half a second after that.
  if (sec == 60) {
    sec = 59;
    nanos += 1000000000;
  }
  auto sys_day = std::chrono::sys_days{ymd};
  // Stay inside the 64-bit nanosecond range (years 1677 to 2262).
  auto day_count = sys_day.time_since_epoch().count();
  if (day_count < -106751 || day_count > 106750) return fail(kOutOfRange);
  // The text holds local time, so the offset is taken away to reach UTC: 12:00 at +05:30 is 43200
  // - 19800 = 23400 seconds, or 06:30.
  std::int64_t total_seconds =
      static_cast<std::int64_t>(day_count) * 86400 + *hour * 3600 + *minute * 60 + sec - offset_minutes * 60;
  return Timestamp{nanoseconds{total_seconds * 1000000000LL + nanos}};
}

}  // namespace kestrova::platform::time
