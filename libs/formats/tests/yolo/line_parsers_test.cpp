/*
 * Checks the parsing of YOLO label lines from the bottom up: splitting into fields, reading class
 * ids and numbers, quoting a field for a message, then whole detection, segmentation and oriented
 * box lines. A line parser takes the text and the set of known classes and gives either values or
 * a message, and these tests fix the wording of the messages as well. The last test turns four
 * corners into an oriented box, which is where geometry is first checked; the line parsers pass
 * odd values through.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrova/formats/yolo/detection.hpp"
#include "kestrova/formats/yolo/obb.hpp"
#include "kestrova/formats/yolo/segmentation.hpp"

namespace kestrova::formats::yolo {
namespace {

using line_rules::ClassSet;
using line_rules::Fields;

// Gives the message of a failed parse, or a marker when the line was accepted, so that a wrong
// acceptance shows up as a plain text mismatch instead of a read of an error that is not there.
std::string failure(const auto &result) {
  return result ? std::string("<accepted>") : result.error();
}

TEST(LineFields, SplitAtUnicodeWhiteSpace) {
  struct Case {
    std::string line;
    std::size_t count;
  };
  // Literals are broken after some hex escapes because an escape takes in every hex digit that
  // follows: \xA0 directly before 0.5 would read as \xA00.
  const Case cases[] = {
      {"0 0.5 0.5 0.2 0.1", 5},
      {"0\t0.5\t0.5\t0.2\t0.1", 5},
      {"0   0.5  0.5 0.2 0.1", 5},
      {"0\xC2\xA0"
       "0.5\xC2\xA0"
       "0.5 0.2 0.1",
       5},
      {"0 0.5 0.5 0.2 0.1 ", 5},
      {"\xE3\x80\x80"
       "0\xE2\x80\x8A"
       "1\xE2\x80\xA8"
       "2\xE2\x80\xAF"
       "3\xE2\x81\x9F"
       "4\xE1\x9A\x80"
       "5\xC2\x85"
       "6",
       7},
      {"a\xE2\x80\x8B"
       "b",
       1},             // U+200B ZERO WIDTH SPACE is not White_Space
      {"\xE2\x80", 1}, // a cut sequence is a field
      {"", 0},
      {" \t\r\v\f", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Fields(c.line).size(), c.count) << c.line;
  // Segmentation lines have no upper limit on fields, so a long line must keep its first and last
  // field in place.
  const Fields spilled("0 1 2 3 4 5 6 7 8 9 10 11 12 13 14");
  ASSERT_EQ(spilled.size(), 15u);
  EXPECT_EQ(spilled[0], "0");
  EXPECT_EQ(spilled[14], "14");
}

// 4294967295 is the largest 32-bit value; one more is refused rather than wrapped to 0. One plus
// sign and leading zeros are allowed, but a decimal point, exponent or hex prefix is not, even
// where the value would be whole.
TEST(LineClassIds, DecimalUnsigned32WithOptionalPlus) {
  struct Case {
    const char *field;
    std::optional<std::uint32_t> id;
  };
  const Case cases[] = {
      {"0", 0u},
      {"+3", 3u},
      {"003", 3u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"1.0", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1e2", std::nullopt},
      {"", std::nullopt},
      {"0x1", std::nullopt},
      {"#", std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(line_rules::parse_class_id(c.field), c.id) << c.field;
}

// The spelling is checked first, which keeps out forms that strtod would take, such as 0x1p3 and
// nan(1). A well-formed number outside the range of double is still accepted: 1e400 becomes
// infinity and 1e-400 becomes 0. A zero stays 0 whatever its exponent.
TEST(LineNumbers, GrammarBeforeConversion) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *field;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"1.", 1.0},
      {".5", 0.5},
      {"3", 3.0},
      {"+1", 1.0},
      {"-0.1", -0.1},
      {"1e-1", 0.1},
      {"2E+3", 2000.0},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"+INF", kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"0.0000e999999999", 0.0},
      {".", std::nullopt},
      {"1,5", std::nullopt},
      {"abc", std::nullopt},
      {"0x1p3", std::nullopt},
      {"nan(1)", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"--1", std::nullopt},
      {"1_000", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"infinit", std::nullopt},
      {"1.5.", std::nullopt},
      {"e5", std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(line_rules::parse_number(c.field), c.value) << c.field;
  // NaN is not equal to itself, so these cannot go in the table above.
  for (const char *nan : {"nan", "NaN", "-nan", "+NAN"}) {
    auto v = line_rules::parse_number(nan);
    ASSERT_TRUE(v) << nan;
    EXPECT_TRUE(std::isnan(*v));
  }
}

TEST(LineQuoting, EscapesQuotesBackslashesAndHiddenCharacters) {
  struct Case {
    std::string field;
    const char *quoted;
  };
  // The NUL case gives its length, since a plain literal would end at the NUL. Letters such as a
  // precomposed e with acute stay as they are, while a combining accent on its own, which would
  // merge with its neighbour, is written as an escape in lower-case hex without padding.
  const Case cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x7F", R"("\u{1}\u{7f}")"},
      {"e\xCC\x81", R"("e\u{301}")"}, // a combining acute accent
      {"a\xE2\x80\x8B"
       "b",
       R"("a\u{200b}b")"},                     // a format character
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"}, // unassigned
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(line_rules::quote_field(c.field), c.quoted);
}

// The order is column count, class id, class known, then coordinates from left to right, and the
// first failure is the one reported. So "7 abc ..." names the class and not the coordinate, and "#
// a b c d" has five fields and fails only at the class id.
TEST(DetectionLines, ChecksInOrder) {
  const ClassSet classes{0, 1};
  struct Case {
    const char *line;
    const char *message;
  };
  const Case cases[] = {
      {"0 0.5 0.5 0.2", "expected 5 columns (class cx cy w h), got 4"},
      {"0 0.5 0.5 0.2 0.1 0.3", "expected 5 columns (class cx cy w h), got 6"},
      {"", "expected 5 columns (class cx cy w h), got 0"},
      {"   ", "expected 5 columns (class cx cy w h), got 0"},
      {"1.0 0.5 0.5 0.2 0.1", R"(class id is not a valid integer: "1.0")"},
      {"-1 0.5 0.5 0.2 0.1", R"(class id is not a valid integer: "-1")"},
      {"4294967296 0.5 0.5 0.2 0.1",
       R"(class id is not a valid integer: "4294967296")"},
      {"# a b c d", R"(class id is not a valid integer: "#")"},
      {"7 abc 0.5 0.2 0.1", "class id 7 is not defined in data.yaml"},
      {"0 0.5 abc 0.2 0.1", R"(coordinate is not a valid number: "abc")"},
      {"0 1,5 abc 0.2 0.1", R"(coordinate is not a valid number: "1,5")"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(failure(detection::parse_detection_line(c.line, classes)),
              c.message);
  // An empty class set means that no class is known, not that any is allowed.
  EXPECT_EQ(failure(detection::parse_detection_line("0 0.5 0.5 0.2 0.1", {})),
            "class id 0 is not defined in data.yaml");
}

TEST(DetectionLines, ValuesAsRead) {
  const ClassSet classes{0, 3};
  auto line = detection::parse_detection_line("0 1e-1 .5 2. 0.1", classes);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, (detection::DetectionLine{0, 0.1, 0.5, 2.0, 0.1}));
  for (const char *text : {"+3 0.5 0.5 0.2 0.1", "003\t0.5 0.5\xC2\xA0"
                                                 "0.2 0.1 "}) {
    auto three = detection::parse_detection_line(text, classes);
    ASSERT_TRUE(three) << text;
    EXPECT_EQ(*three, (detection::DetectionLine{3, 0.5, 0.5, 0.2, 0.1}));
  }
  // Coordinates are not checked for range or finiteness here: NaN, infinity and a negative height
  // all come through as read.
  auto odd = detection::parse_detection_line("0 nan 0.5 inf -0.1", classes);
  ASSERT_TRUE(odd);
  EXPECT_TRUE(std::isnan(odd->cx));
  EXPECT_TRUE(std::isinf(odd->w));
  EXPECT_EQ(odd->h, -0.1);
}

TEST(SegmentationLines, FieldCountsAndPoints) {
  const ClassSet classes{0};
  // Held in a variable, so fmt::runtime is needed to skip the compile-time check of the format
  // string.
  const char *kMsg = "expected class + an even number of coordinates (>= 3 "
                     "points), got {} fields";
  EXPECT_EQ(
      failure(segmentation::parse_segmentation_line("0 1 2 3 4", classes)),
      fmt::format(fmt::runtime(kMsg), 5));
  // Seven coordinates are enough for three points but leave one without a partner, so a valid line
  // has an odd number of fields, at least seven.
  EXPECT_EQ(failure(segmentation::parse_segmentation_line("0 1 2 3 4 5 6 7",
                                                          classes)),
            fmt::format(fmt::runtime(kMsg), 8));
  // Seven fields pass the count, so the failure comes from the last coordinate.
  EXPECT_EQ(failure(segmentation::parse_segmentation_line("0 .1 .2 .3 .4 .5 x",
                                                          classes)),
            R"(coordinate is not a valid number: "x")");
  auto three =
      segmentation::parse_segmentation_line("0 .1 .2 .3 .4 .5 .6", classes);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->points, (std::vector<domain::geometry::Point>{
                               {.1, .2}, {.3, .4}, {.5, .6}}));
  auto four = segmentation::parse_segmentation_line("0 .1 .2 .3 .4 .5 .6 .1 .2",
                                                    classes);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->points.size(), 4u) << "a repeated closing point stays";
}

TEST(ObbLines, FieldCountsAndCorners) {
  const ClassSet classes{2};
  EXPECT_EQ(failure(obb::parse_obb_line("2 1 2 3 4 5 6 7", classes)),
            "expected 9 columns (class + 4 corner points), got 8");
  EXPECT_EQ(failure(obb::parse_obb_line("2 1 2 3 4 5 6 7 8 9", classes)),
            "expected 9 columns (class + 4 corner points), got 10");
  auto line = obb::parse_obb_line("2 .1 .2 .3 .4 .5 .6 .7 .8", classes);
  ASSERT_TRUE(line);
  // Corners keep the order of the line, so the last two fields are the fourth corner.
  EXPECT_EQ(line->corners[3], (domain::geometry::Point{.7, .8}));
}

// Width is the length of the first edge, height that of the second, and the angle is the direction
// of the first.
TEST(CornersToObb, EdgesAndAngle) {
  using domain::geometry::OrientedBox;
  auto zero = obb::corners_to_obb({{{10, 10}, {30, 10}, {30, 40}, {10, 40}}});
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero->get_if<OrientedBox>(), (OrientedBox{20, 25, 20, 30, 0}));
  // The same rectangle, started one corner later: the first edge now runs along y for 30, so width
  // and height swap and the angle is 90.
  auto ninety = obb::corners_to_obb({{{30, 10}, {30, 40}, {10, 40}, {10, 10}}});
  ASSERT_TRUE(ninety);
  EXPECT_EQ(*ninety->get_if<OrientedBox>(), (OrientedBox{20, 25, 30, 20, 90}));
  // The first two corners coincide, so the width is 0, while the second edge gives sqrt(20² + 30²)
  // = 36.0555. The opposite edges, 20 and 30 long, are not used to make up for it.
  EXPECT_EQ(
      failure(obb::corners_to_obb({{{10, 10}, {10, 10}, {30, 40}, {10, 40}}})),
      "invalid geometry: oriented box width/height must be finite and > 0, got "
      "0x36.05551275463989");
  // Opposite edges differ here, 10 against about 11.05, so the resulting box only approximates the
  // four corners.
  auto skewed = obb::corners_to_obb({{{0, 0}, {10, 0}, {12, 5}, {1, 6}}});
  EXPECT_TRUE(skewed) << "a quadrilateral that is not a rectangle is accepted";
}

} // namespace
} // namespace kestrova::formats::yolo
