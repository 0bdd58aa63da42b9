// The writer's forms: shortest floats, string escapes, pretty and compact layout; and the
// message texts shared by every reader.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <limits>
#include <string>

#include "json_test_types.hpp"

namespace {

namespace json = kestrova::platform::json;
using namespace json_test;

// A row passes when both writers give its text and the text reads back to the same double.
// Together the rows show that shortening loses nothing: 0.1 stays "0.1", while
// 1.7976931348623157e308 needs its 17 digits.
TEST(JsonWriter, DoublesInShortestRoundTripForm) {
  // The rows sit on both sides of the switch to exponent form: 1e-5 and 1e15 are still written
  // out, 1e-6 and 1e16 are not. Whole numbers keep ".0", so they stay floats when read again.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself already rounds
  // to ...992. Near 1234567890123456 doubles lie 0.25 apart, so .7 is stored as .75 and a single
  // decimal is enough to name it.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-5, "0.00001"},
      {2.5e-5, "0.000025"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1e300, "1e300"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {9007199254740993.0, "9007199254740992.0"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(json::format_f64(value), text);
    EXPECT_EQ(json::to_compact(value), text);
    auto back = json::from_text<double>(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Bits are compared because 0.0 == -0.0 is true, so a lost sign would slip through a plain
    // comparison.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

TEST(JsonWriter, FloatsInTheirOwnShortestForm) {
  // The limits for plain digits differ from those for double: 1e-6f is written out where the
  // double 1e-6 is not, and 1e13f already takes an exponent where 1e15 does not. 1e-45f lies in
  // the subnormal range, where one digit is enough to find the same float again.
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},
      {1.1f, "1.1"},
      {0.01f, "0.01"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e38"},
      {-0.0f, "-0.0"},
      {1e-45f, "1e-45"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(json::format_f32(value), text);
    EXPECT_EQ(json::to_compact(value), text);
    auto back = json::from_text<float>(text);
    ASSERT_TRUE(back.has_value());
    // This comparison takes 0.0 and -0.0 as equal; the sign is covered by the text checks above.
    EXPECT_EQ(*back, value) << text;
    // Through a Value the float keeps its own short digits.
    const json::Value v = json::to_value(value);
    // The digits are the float's but the layout is that of a double, so 1e-6f gives "1e-6" here
    // and "0.000001" above. Plain widening of 0.1f would instead print 0.10000000149011612.
    EXPECT_EQ(json::to_compact(v), json::format_f64(json::from_text<double>(text).value()));
    EXPECT_EQ(json::from_value<float>(v), value);
  }
}

// JSON has no notation for infinity or NaN, so null takes their place and the neighbours keep
// their keys and positions.
TEST(JsonWriter, NonFiniteNumbersAreNull) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::to_compact(Box{inf, -inf, nan, 1}), "{\"x\":null,\"y\":null,\"width\":null,\"height\":1.0}");
  EXPECT_EQ(json::to_compact(std::array<float, 2>{std::numeric_limits<float>::infinity(), 0.5f}), "[null,0.5]");
  json::Value v = json::Value::array({nan, 1.5});
  EXPECT_EQ(json::to_compact(v), "[null,1.5]");
  // The null is there as soon as the tree is built, so code that inspects a Value sees it before
  // anything is written.
  EXPECT_TRUE(json::to_value(Box{inf, 0, 0, 0})["x"].is_null());
}

TEST(JsonWriter, StringsEscapeOnlyQuotesBackslashesAndControls) {
  const std::string text = "\"\\\n\r\t\b\f\x01\x1f\x7f/\xc3\xa9\xe2\x80\xa8";
  EXPECT_EQ(json::to_compact(text), "\"\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f/\xc3\xa9\xe2\x80\xa8\"");
  auto back = json::from_text<std::string>(json::to_compact(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, text);
}

// Two spaces are added per level and each item of a filled container gets its own line, even a
// lone number. Empty containers stay closed on the line of their key.
TEST(JsonWriter, PrettyLayout) {
  auto v = json::parse(R"({"a":[],"b":{},"c":[1,{"d":null,"e":"x"}],"f":true})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::to_pretty(*v),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null,\n"
            "      \"e\": \"x\"\n"
            "    }\n"
            "  ],\n"
            "  \"f\": true\n"
            "}");
  EXPECT_EQ(json::to_pretty(json::Value::object()), "{}");
  EXPECT_EQ(json::to_pretty(json::Value::array()), "[]");
  // A default Loose shows that an unset level is written as null and its key is kept. Integer
  // items print as 0 and floating point ones as 1.0.
  EXPECT_EQ(json::to_pretty(Loose{}),
            "{\n"
            "  \"level\": null,\n"
            "  \"name\": \"unnamed\",\n"
            "  \"size\": [\n"
            "    0,\n"
            "    0\n"
            "  ],\n"
            "  \"scale\": [\n"
            "    1.0,\n"
            "    1.0\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, FreeFormCompactTextsRoundTripByteForByte) {
  // The texts must already be in the writer's own form, since 0.0000001 for 1e-7 would fail the
  // byte comparison. Key "b" before "a" shows that objects keep their order and are not sorted.
  // 18446744073709551615 and -9223372036854775808 are the ends of the 64-bit integer ranges and
  // would lose digits if they passed through a double.
  const char* texts[] = {
      R"({"b":1,"a":[1.5,-0.0,1e-7,1e16,18446744073709551615,-9223372036854775808,0.1],"c":{}})",
      R"([null,true,false,"","\"\\\n\u0000\u001f é 😀",[[]],{"":{"":[]}}])",
      R"({"coco.iscrowd":0,"kestrova.yoloPose.box.v1":{"geometry":{"type":"box","x":1.0,"y":2.0,"width":3.0,"height":4.0},"normalized":[0.5,0.5,0.25,0.125]}})",
      R"(1.2345678901234568e17)",
      R"("text")",
  };
  for (const char* text : texts) {
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().text();
    EXPECT_EQ(json::to_compact(*v), text);
    // Going through the pretty form may change white space between tokens and nothing else, so
    // compacting it again must restore the text.
    auto again = json::parse(json::to_pretty(*v));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(json::to_compact(*again), text);
    EXPECT_EQ(json::to_compact(json::to_value(*v)), text);
  }
}

// Appending neither clears the string nor puts in a separator; the newline between the two values
// comes from the test.
TEST(JsonWriter, AppendsToExistingText) {
  std::string out = "prefix ";
  json::append_compact(out, Point{1, 2});
  out += '\n';
  json::append_compact(out, std::vector<int>{1, -2});
  EXPECT_EQ(out, "prefix {\"x\":1.0,\"y\":2.0}\n[1,-2]");
}

TEST(JsonMessages, TextsOfTheReader) {
  namespace m = json::messages;
  // This list holds one name; the case without names is the empty span passed directly.
  const std::string_view none[] = {"x"};
  const std::string_view two[] = {"single", "composite"};
  const std::string_view three[] = {"a", "b", "c"};
  // The wording depends on the number of names: zero, one, two joined by "or", and from three on a
  // list after "one of".
  EXPECT_EQ(m::unknown_variant("q", std::span<const std::string_view>{}), "unknown variant `q`, there are no variants");
  EXPECT_EQ(m::unknown_variant("q", none), "unknown variant `q`, expected `x`");
  EXPECT_EQ(m::unknown_variant("q", two), "unknown variant `q`, expected `single` or `composite`");
  EXPECT_EQ(m::unknown_variant("q", three), "unknown variant `q`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(m::missing_field("type"), "missing field `type`");
  EXPECT_EQ(m::duplicate_field("x"), "duplicate field `x`");
  EXPECT_EQ(m::invalid_length(3, "a tuple of size 2"), "invalid length 3, expected a tuple of size 2");

  using U = json::Unexpected;
  const std::pair<U, const char*> described[] = {
      {U::null(), "null"},
      {U::of_bool(true), "boolean `true`"},
      {U::of_unsigned(5), "integer `5`"},
      {U::of_signed(-5), "integer `-5`"},
      {U::of_float(1.5), "floating point `1.5`"},
      {U::of_float(2.0), "floating point `2.0`"},
      {U::of_float(1e300), "floating point `1e300`"},
      {U::of_string("abc"), "string \"abc\""},
      {U::of_string("a\"b\\c\n\t\r'\x01\x7f"), "string \"a\\\"b\\\\c\\n\\t\\r'\\u{1}\\u{7f}\""},
      {U::of_string("\xc3\xa9\xe2\x80\x8b"), "string \"\xc3\xa9\\u{200b}\""},
      {U::sequence(), "sequence"},
      {U::map(), "map"},
  };
  for (const auto& [u, text] : described) EXPECT_EQ(u.describe(), text);
  // Outside input is quoted up to 200 characters.
  const std::string huge(1 << 20, 'x');
  // Exactly 200 characters are quoted whole; the ellipsis appears once something has been left
  // out. The million-character string below would otherwise fill the message.
  EXPECT_EQ(U::of_string(std::string(200, 'x')).describe(), "string \"" + std::string(200, 'x') + "\"");
  EXPECT_EQ(U::of_string(huge).describe(), "string \"" + std::string(200, 'x') + "\u2026\"");
  EXPECT_EQ(m::unknown_variant(huge, {}), "unknown variant `" + std::string(200, 'x') + "\u2026`, there are no variants");
  EXPECT_EQ(m::invalid_type(U::of_string("a"), "f64"), "invalid type: string \"a\", expected f64");
  // 4294967296 is 2^32, one more than a u32 can hold: the type is right and the value is not,
  // hence "invalid value" and not "invalid type".
  EXPECT_EQ(m::invalid_value(U::of_unsigned(4294967296), "u32"), "invalid value: integer `4294967296`, expected u32");

  // The position becomes part of the text when one was given; an error built from a message alone
  // reads as just that message.
  const json::Error positioned("expected value", 3, 7);
  EXPECT_EQ(positioned.text(), "expected value at line 3 column 7");
  EXPECT_EQ(json::Error("missing field `x`").text(), "missing field `x`");
  EXPECT_FALSE(json::Error("x").has_position());
}

}  // namespace
