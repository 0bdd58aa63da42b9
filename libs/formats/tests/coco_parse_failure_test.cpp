#include "kestrova/formats/coco/parse_failure.hpp"

#include <gtest/gtest.h>

#include "kestrova/platform/json.hpp"

namespace kestrova::formats::coco {
namespace {

// The reader's own message, and the note when a writer put NaN or Infinity where a number goes.
TEST(CocoParseFailure, NaNAndInfinityAreNamedWhereverTheReaderStops) {
  const struct {
    const char* text;
    const char* token;  // nullptr: the reader's message alone
  } cases[] = {
      {R"({"a": NaN})", "NaN"},
      {R"({"a":NaN})", "NaN"},
      {"{\n  \"a\": [1,\n    Infinity]}", "Infinity"},
      {R"({"a": [1, -Infinity]})", "-Infinity"},
      {R"({"a": -NaN})", "-NaN"},
      {"{\"b\": 1,\n\"a\":   NaN  }", "NaN"},
      {R"({"a": nan})", nullptr},  // no writer spells it so
      {R"({"a": Nope})", nullptr},
      {R"({"a": 1,})", nullptr},
      {R"({"NaN": 1,})", nullptr},  // the word in a key is no fault of it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = platform::json::parse(c.text);
    ASSERT_FALSE(parsed);
    const std::string text = parse_failure_text(c.text, parsed.error());
    if (c.token == nullptr) {
      EXPECT_EQ(text, parsed.error().text());
      continue;
    }
    EXPECT_EQ(text, parsed.error().text() + " (" + c.token + " is not a number JSON can hold; write null or a number)");
  }
}

}  // namespace
}  // namespace kestrova::formats::coco
