/*
 * Checks RFC 3339 times in both directions against a nanosecond count since 1970. Writing gives
 * UTC with "Z"; reading also takes offsets and some looser spellings and brings them to the same
 * instant. Refused input yields an error whose exact wording is compared.
 */
#include "kestrova/platform/time.hpp"

#include <gtest/gtest.h>

namespace t = kestrova::platform::time;
using std::chrono::nanoseconds;

namespace {
t::Timestamp at(std::int64_t seconds, std::int64_t nanos = 0) {
  return t::Timestamp{nanoseconds{seconds * 1000000000LL + nanos}};
}
}  // namespace

TEST(Rfc3339, WritesTheFewestExactFractionDigits) {
  // Fractions come in groups of three digits: none, 3, 6 or 9. So 120000000 ns keeps its zero as
  // .120, and a single nanosecond needs nine places.
  struct Case { std::int64_t nanos; const char* text; } cases[] = {
      {0, "2024-05-01T10:00:00Z"},
      {120000000, "2024-05-01T10:00:00.120Z"},
      {123456000, "2024-05-01T10:00:00.123456Z"},
      {123456789, "2024-05-01T10:00:00.123456789Z"},
      {1, "2024-05-01T10:00:00.000000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::format_rfc3339(at(1714557600, c.nanos)), c.text);
  // One second before the epoch must round down into the previous day.
  EXPECT_EQ(t::format_rfc3339(at(-1)), "1969-12-31T23:59:59Z");
}

TEST(Rfc3339, ReadsOffsetsAndLeniencies) {
  const auto ten = at(1714557600);
  // The offset is subtracted: 12:00 at +02:00 and 07:30 at -02:30 both mean 10:00 UTC.
  const char* same[] = {"2024-05-01T10:00:00Z",      "2024-05-01T12:00:00+02:00", "2024-05-01 10:00:00z",
                        "2024-05-01t10:00:00UTC",    "2024-05-01T10:00:00utc",    "2024-05-01T07:30:00-02:30",
                        "2024-05-01T10:00:00.000Z", "2024-05-01T12:00:00+0200"};
  for (const char* text : same) {
    auto r = t::parse_rfc3339(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(*r, ten) << text;
  }
  // Fraction digits count from the left, so .5 is 500000000 ns and not 5.
  EXPECT_EQ(*t::parse_rfc3339("2024-05-01T10:00:00.5Z"), at(1714557600, 500000000));
}

TEST(Rfc3339, RefusesWithTheParserMessage) {
  // Text that stops early, a wrong character, leftover text and impossible values have separate
  // messages. 2023 is no leap year, so its February 29 is out of range.
  struct Case { const char* text; const char* message; } cases[] = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-05-01X10:00:00Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00Zjunk", "trailing input"},
      {"2024-13-01T10:00:00Z", "input is out of range"},
      {"2023-02-29T10:00:00Z", "input is out of range"},
      {"2024-05-01T25:00:00Z", "input is out of range"},
      {"not a date", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto r = t::parse_rfc3339(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(Rfc3339, RoundTripsTheClock) {
  auto n = t::now();
  EXPECT_EQ(*t::parse_rfc3339(t::format_rfc3339(n)), n);
}
