#include "kestrova/platform/ulid.hpp"

#include <gtest/gtest.h>

#include <set>

using kestrova::platform::Ulid;

TEST(Ulid, TextRoundTripsAndIsUpperCase) {
  auto u = Ulid::from_parts(1700000000123ULL, 0xBEEF, 0x0123456789ABCDEFULL);
  std::string text = u.to_string();
  ASSERT_EQ(text.size(), 26u);
  EXPECT_EQ(Ulid::parse(text), u);
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Ulid::parse(lower), u);
  EXPECT_EQ(u.timestamp_ms(), 1700000000123ULL);
}

TEST(Ulid, ExtremesEncodeAtBothEnds) {
  EXPECT_EQ(Ulid(0, 0).to_string(), "00000000000000000000000000");
  EXPECT_EQ(Ulid(~0ULL, ~0ULL).to_string(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(Ulid::parse("7ZZZZZZZZZZZZZZZZZZZZZZZZZ"), Ulid(~0ULL, ~0ULL));
}

TEST(Ulid, ParseRefusesMalformedText) {
  const char* bad[] = {
      "",
      "0000000000000000000000000",    // 25
      "000000000000000000000000000",  // 27
      "8ZZZZZZZZZZZZZZZZZZZZZZZZZ",   // above 128 bits
      "0000000000000000000000000I", "0000000000000000000000000L", "0000000000000000000000000O",
      "0000000000000000000000000U", "0000000000000000000000000u", "000000000000000000000000-0",
  };
  for (const char* text : bad) EXPECT_FALSE(Ulid::parse(text).has_value()) << text;
}

TEST(Ulid, GeneratedValuesDifferWithinOneMillisecond) {
  std::set<Ulid> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(Ulid::generate());
  EXPECT_EQ(seen.size(), 1000u);
}
