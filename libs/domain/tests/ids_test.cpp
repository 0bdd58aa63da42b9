/*
 * Checks the prefixed ids of the domain: a kind prefix, an underscore and a 26-character ULID.
 * Parsing ignores the case of the ULID but not of the prefix, and printing gives upper case.
 * Refusals must carry the input and the expected prefix, and the tests also cover round trips,
 * hashing and ordering for the id types.
 */
#include "kestrova/domain/ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace {

using namespace kestrova::domain;

constexpr std::string_view kUlid = "01HZX3K7QW5V8M2N4P6R9T0ABC";

TEST(Ids, LowerCaseUlidIsAcceptedAndPrintsUpper) {
  auto upper = ImageId::parse(std::string("img_") + std::string(kUlid));
  std::string lower = "img_01hzx3k7qw5v8m2n4p6r9t0abc";
  auto from_lower = ImageId::parse(lower);
  ASSERT_TRUE(upper && from_lower);
  EXPECT_EQ(*upper, *from_lower);
  EXPECT_EQ(from_lower->to_string(), "img_01HZX3K7QW5V8M2N4P6R9T0ABC");
}

TEST(Ids, MalformedTextIsRefusedWithTheWholeTextAndTheExpectedPrefix) {
  struct Case {
    const char* text;
    const char* why;
  };
  // The ULID alphabet leaves out I, L, O and U. Its 26 digits of 5 bits could hold 130 bits, so
  // the first digit may be at most 7 to fit 128. The text without a separator has the valid total
  // length of 30, so a length check alone would not catch it.
  const Case cases[] = {
      {"img_01HZX3K7QW5V8M2N4P6R9T0AB", "25 characters"},
      {"img_01HZX3K7QW5V8M2N4P6R9T0ABCD", "27 characters"},
      {"prj_01HZX3K7QW5V8M2N4P6R9T0ABC", "prefix of another kind"},
      {"IMG_01HZX3K7QW5V8M2N4P6R9T0ABC", "prefix case"},
      {"img-01HZX3K7QW5V8M2N4P6R9T0ABC", "other separator"},
      {"img01HZX3K7QW5V8M2N4P6R9T0ABCD", "no separator"},
      {"img_01HZX3K7QW5V8M2N4P6R9T0ABI", "letter I"},
      {"img_01HZX3K7QW5V8M2N4P6R9T0ABL", "letter L"},
      {"img_01HZX3K7QW5V8M2N4P6R9T0ABo", "letter o"},
      {"img_01HZX3K7QW5V8M2N4P6R9T0ABU", "letter U"},
      {"img_81HZX3K7QW5V8M2N4P6R9T0ABC", "first digit 8"},
      {"img_Z1HZX3K7QW5V8M2N4P6R9T0ABC", "first digit Z"},
      {"img_", "nothing after the prefix"},
      {"", "empty"},
  };
  for (const auto& c : cases) {
    auto id = ImageId::parse(c.text);
    ASSERT_FALSE(id) << c.why;
    EXPECT_EQ(id.error(), DomainError(DomainError::InvalidId{c.text, "img"})) << c.why;
  }
  EXPECT_EQ(ImageId::parse("prj_01HZX3K7QW5V8M2N4P6R9T0ABC").error().to_string(),
            "invalid id: expected prefix 'img_', got 'prj_01HZX3K7QW5V8M2N4P6R9T0ABC'");
  // Other people's files may hold any text there: the error quotes 200 characters of it.
  const std::string huge = "img_" + std::string(1 << 20, 'Q');
  // The 200 quoted characters include the prefix, so 196 of the Qs are shown, followed by an
  // ellipsis.
  EXPECT_EQ(ImageId::parse(huge).error().to_string(),
            "invalid id: expected prefix 'img_', got '" + huge.substr(0, 200) + "\u2026'");
}

TEST(Ids, FirstDigitSevenIsTheLargestValue) {
  auto id = UserId::parse("usr_7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  ASSERT_TRUE(id);
  // The leading 7 gives 3 bits and the 25 Zs give 125, so all 128 bits are set.
  EXPECT_EQ(id->ulid(), kestrova::platform::Ulid(~0ULL, ~0ULL));
}

TEST(Ids, ReviewSetPrefixIsRset) {
  const std::string rest(kUlid);
  EXPECT_TRUE(ReviewSetId::parse("rset_" + rest));
  auto wrong = ReviewSetId::parse("set_" + rest);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "invalid id: expected prefix 'rset_', got 'set_" + rest + "'");
}

TEST(Ids, EveryKindPrintsItsPrefixAndRoundTrips) {
  auto check = [](auto id, std::string_view prefix) {
    std::string text = id.to_string();
    EXPECT_EQ(text.substr(0, prefix.size() + 1), std::string(prefix) + "_");
    // The 27 extra characters are the underscore and the 26 digits.
    EXPECT_EQ(text.size(), prefix.size() + 27);
    auto back = decltype(id)::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, id);
  };
  check(ImageId::generate(), "img");
  check(AnnotationId::generate(), "ann");
  check(UserId::generate(), "usr");
  check(DeviceId::generate(), "dev");
  check(ProjectId::generate(), "prj");
  check(ReviewSetId::generate(), "rset");
  check(EventId::generate(), "evt");
}

TEST(Ids, IdsAreHashableAndOrderedByValue) {
  std::unordered_set<ImageId> seen;
  for (int i = 0; i < 100; ++i) seen.insert(ImageId::generate());
  EXPECT_EQ(seen.size(), 100u);
  // The first argument is the more significant half, so (1, 0) is above (0, 1).
  ImageId low(kestrova::platform::Ulid(0, 1));
  ImageId high(kestrova::platform::Ulid(1, 0));
  EXPECT_LT(low, high);
  EXPECT_TRUE(seen.contains(*seen.begin()));
}

}  // namespace
