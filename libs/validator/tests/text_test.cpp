/*
 * Pins how numbers are written in messages: fixed() with a given number of decimals, num() in the
 * shortest plain form.
 */
#include <gtest/gtest.h>

#include <limits>

#include "../src/text.hpp"

namespace kestrova::validator::text {
namespace {

TEST(MessageNumbers, FixedRoundsTheExactValueTiesToEven) {
  struct Case {
    double value;
    int precision;
    const char* text;
  };
  // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit, 0.12 and
  // 0.38. 2.675 is stored slightly below its tie and gives 2.67.
  const Case cases[] = {
      {20.5, 0, "20"},   {21.5, 0, "22"},  {12.5, 0, "12"},   {87.5, 0, "88"},     {0.5, 0, "0"},
      {0.125, 2, "0.12"}, {0.375, 2, "0.38"}, {15.96, 1, "16.0"}, {1.005, 2, "1.00"},  // 1.005 is below the tie
      {0.045, 2, "0.04"}, {2.675, 2, "2.67"}, {1e21, 0, "1000000000000000000000"},     {-0.5, 0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), 1, "NaN"}, {std::numeric_limits<double>::infinity(), 0, "inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(fixed(c.value, c.precision), c.text) << c.value;
}

TEST(MessageNumbers, PlainNumbersAreShortestWithoutExponent) {
  EXPECT_EQ(num(10.0), "10");
  EXPECT_EQ(num(1.5), "1.5");
  EXPECT_EQ(num(1e21), "1000000000000000000000");
  EXPECT_EQ(num(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(num(-std::numeric_limits<double>::infinity()), "-inf");
  // The largest 64-bit value has no exact double, so a detour through double would change its
  // digits.
  EXPECT_EQ(num(std::uint64_t{18446744073709551615u}), "18446744073709551615");
}

}  // namespace
}  // namespace kestrova::validator::text
