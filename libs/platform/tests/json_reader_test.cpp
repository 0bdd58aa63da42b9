// The text reader's grammar: syntax error texts and positions, numbers, strings, depth.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json_test_types.hpp"

namespace {

namespace json = kestrova::platform::json;
using json_test::Point;

// `error` is the full text expected, position included; the lenient cases further down also use
// "ok" for input that is accepted.
struct SyntaxCase {
  std::string input;
  std::string error;
};

// A text that parses gives "ok: " and its compact form, so a case that wrongly succeeds shows in
// the failure message what was read.
std::string parse_error(const std::string& text) {
  auto v = json::parse(text);
  return v ? "ok: " + json::to_compact(*v) : v.error().text();
}

// Columns count the bytes read on the current line, and a line feed starts the next line at column
// 0. In "[1 2]" the fault is the 2, the fourth byte; "[1,2" ends after four bytes and also gives
// column 4. A carriage return counts as an ordinary byte of its line.
TEST(JsonReader, SyntaxErrorsNameTheFaultAndItsPlace) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trUe", "expected ident at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // an encoded surrogate
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"\r\n[\r\n1,\r\n2 3]", "expected `,` or `]` at line 4 column 3"},
  };
  // EXPECT and not ASSERT, so that one wrong text does not hide the cases after it.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.error) << "input: " << c.input;
}

// 127 nested lists pass and the 128th opening bracket is refused, so the deepest nesting accepted
// is one less than the limit.
TEST(JsonReader, DepthLimitIs128) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  // These objects are never closed, so the limit must strike before the missing end is noticed.
  // Each level takes five bytes, which puts the 128th brace at 127 * 5 + 1 = 636.
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "{\"a\":";
    return s;
  }();
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, NumbersKeepIntegersApartFromFractions) {
  // `written` is what to_compact gives back, which need not be the input: 1e2 comes out as 100.0.
  struct NumberCase {
    std::string text;
    json::Value::value_t type;
    std::string written;
  };
  using T = json::Value::value_t;
  // A number stays an integer when it has no fraction or exponent and fits 64 bits, unsigned
  // without a minus sign and signed with one; one step past either range it becomes a double. "-0"
  // is a double because an integer would lose the sign. The smallest double above zero is about
  // 4.94e-324: 2e-324 is under half of that and becomes 0.0, while 3e-324 is over half and rounds
  // up to 5e-324.
  const NumberCase cases[] = {
      {"1", T::number_unsigned, "1"},
      {"-1", T::number_integer, "-1"},
      {"1.0", T::number_float, "1.0"},
      {"1e2", T::number_float, "100.0"},
      {"1E-2", T::number_float, "0.01"},
      {"-0", T::number_float, "-0.0"},
      {"-0.0", T::number_float, "-0.0"},
      {"0", T::number_unsigned, "0"},
      {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", T::number_float, "1.8446744073709552e19"},
      {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", T::number_float, "-9.223372036854776e18"},
      {"123456789012345678901234567890", T::number_float, "1.2345678901234568e29"},
      {"1e-400", T::number_float, "0.0"},
      {"-1e-400", T::number_float, "-0.0"},
      {"0e999999999999", T::number_float, "0.0"},
      {"5e-324", T::number_float, "5e-324"},
      {"2e-324", T::number_float, "0.0"},
      {"3e-324", T::number_float, "5e-324"},
      {"1.7976931348623157e308", T::number_float, "1.7976931348623157e308"},
      {"0.000001", T::number_float, "1e-6"},
      {"0.00001", T::number_float, "0.00001"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->type(), c.type) << c.text;
    EXPECT_EQ(json::to_compact(*v), c.written) << c.text;
  }
  // Too small a number quietly becomes zero, but too large a one is an error. The second exponent
  // is one more than a signed 32-bit integer holds; with a zero in front, as in 0e999999999999
  // above, the size of the exponent does not matter.
  EXPECT_EQ(parse_error("1.7976931348623159e308"), "number out of range at line 1 column 22");
  EXPECT_EQ(parse_error("1e2147483648"), "number out of range at line 1 column 12");
}

TEST(JsonReader, FloatsAreCorrectlyRounded) {
  // Inputs where a naive multiply-by-powers-of-ten parse is off by one unit in the last place.
  const std::pair<const char*, double> cases[] = {
      {"9007199254740993.0", 9007199254740992.0},  // a tie: rounds to even
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"0.1", 0.1},
      {"1.448997445238699", 1.448997445238699},
      {"7.038531e-26", 7.038531e-26},
      {"8.533e+68", 8.533e+68},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"max", 1.7976931348623157e308},
  };
  for (const auto& [name, expected] : cases) {
    // The largest double written out in full, 309 digits.
    const std::string text = std::string(name) == "max" ? "17976931348623157" + std::string(292, '0') : name;
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    // Exact equality is meant: a neighbouring double is the very error this test looks for.
    EXPECT_EQ(v->get<double>(), expected) << text;
  }
}

TEST(JsonReader, StringsDecodeEveryEscape) {
  // The raw literal leaves the backslashes for the reader to decode, and the expected values are
  // spelled as UTF-8 bytes. The surrogate pair joins into one code point: 0x10000 + (0x3d << 10) +
  // 0x200 = 0x1F600, four bytes in UTF-8.
  auto v = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d", "\ud83d\ude00", "\u0000", "plain é 中 😀"])");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ((*v)[0].get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1].get<std::string>(), "\xc3\xa9\xe4\xb8\xad");
  EXPECT_EQ((*v)[2].get<std::string>(), "\xf0\x9f\x98\x80");
  // The explicit length matters: built from a C string, the expected value would be empty.
  EXPECT_EQ((*v)[3].get<std::string>(), std::string(1, '\0'));
  EXPECT_EQ((*v)[4].get<std::string>(), "plain \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80");
}

TEST(JsonReader, FreeFormObjectsKeepFirstPlaceAndLastValue) {
  auto v = json::parse(R"({"b":1,"a":2,"b":{"c":3},"a":null})");
  ASSERT_TRUE(v.has_value());
  // "b" came first and stays first although its value arrives third; the later null replaces the 2
  // just as any other value would.
  EXPECT_EQ(json::to_compact(*v), R"({"b":{"c":3},"a":null})");
  // Past the small-object scan the same rule holds.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":\"late\",\"k39\":\"last\"}";
  auto b = json::parse(big);
  ASSERT_TRUE(b.has_value());
  // 42 members are read, but k3 and k39 come twice, so 40 remain.
  EXPECT_EQ(b->size(), 40u);
  EXPECT_EQ((*b)["k3"], "late");
  EXPECT_EQ((*b)["k39"], "last");
  EXPECT_EQ(b->begin().key(), "k0");
}

// An unknown field's value is skipped with a lenient grammar (no range or depth checks), while
// a free-form read of the same text checks everything.
TEST(JsonReader, SkippedValuesAreCheckedForFormOnly) {
  // Far past the depth at which a free-form read stops.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // `z` is the unknown field, and its value starts at column 18 in each case. Brackets,
  // separators, number form and escape letters are still checked; the size of a number, the depth
  // and the pairing of surrogates are not.
  const SyntaxCase lenient[] = {
      {R"({"x":1,"y":2,"z":1e999})", "ok"},
      {R"({"x":1,"y":2,"z":)" + deep + "}", "ok"},
      {R"({"x":1,"y":2,"z":"\ud800"})", "ok"},
      {R"({"x":1,"y":2,"z":[1,]})", "expected value at line 1 column 21"},
      {R"({"x":1,"y":2,"z":{"a":1,}})", "key must be a string at line 1 column 25"},
      {R"({"x":1,"y":2,"z":-})", "invalid number at line 1 column 19"},
      {R"({"x":1,"y":2,"z":1.})", "invalid number at line 1 column 20"},
      {R"({"x":1,"y":2,"z":[1 2]})", "expected `,` or `]` at line 1 column 21"},
      {R"({"x":1,"y":2,"z":"\q"})", "invalid escape at line 1 column 20"},
      {R"({"x":1,"y":2,"z":[)", "EOF while parsing a list at line 1 column 18"},
      {R"({"x":1,"y":2,"z":[1)", "EOF while parsing a list at line 1 column 19"},
  };
  for (const auto& c : lenient) {
    auto p = json::from_text<Point>(c.input);
    EXPECT_EQ(p ? "ok" : p.error().text(), c.error) << c.input;
  }
  // The same text as in the lenient table fails at the same column but with another message, since
  // skipping has no special case for a trailing comma. The second text was accepted there and is
  // refused here.
  EXPECT_EQ(parse_error(R"({"x":1,"y":2,"z":[1,]})"), "trailing comma at line 1 column 21");
  EXPECT_EQ(parse_error(R"({"x":1,"y":2,"z":1e999})"), "number out of range at line 1 column 22");
}

TEST(JsonReader, WhiteSpaceAroundAWholeValue) {
  EXPECT_TRUE(json::from_text<Point>(" \t\r\n{\"x\":1,\"y\":2}\r\n\t ").has_value());
  // A form feed is not white space in JSON, so it counts as trailing text right after the 13-byte
  // object.
  EXPECT_EQ(json::from_text<Point>("{\"x\":1,\"y\":2}\f").error().text(), "trailing characters at line 1 column 14");
  EXPECT_EQ(json::from_text<Point>("{\"x\":1,\"y\":2}{\"x\":1,\"y\":2}").error().text(),
            "trailing characters at line 1 column 14");
}

TEST(JsonLines, SplitsAndSkipsBlankLines) {
  const std::string text = "{\"a\":1}\r\n\n   \t\n{\"b\":2}\n \r\n{\"c\":3}";
  const auto lines = json::split_json_lines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].number, 1u);
  // The carriage return before the line feed is not part of the text.
  EXPECT_EQ(lines[0].text, "{\"a\":1}");
  EXPECT_EQ(lines[1].number, 4u);
  EXPECT_EQ(lines[1].text, "{\"b\":2}");
  EXPECT_EQ(lines[2].number, 6u);
  EXPECT_EQ(lines[2].text, "{\"c\":3}");
  EXPECT_TRUE(json::split_json_lines("").empty());
  EXPECT_TRUE(json::split_json_lines("\n\n").empty());
  // A final line feed adds no further entry.
  const auto one = json::split_json_lines("[1]\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, "[1]");
}

}  // namespace
