/*
 * Checks that channel review presets keep an exact JSON form in each mode and that malformed text
 * is refused. The table test compares writing and reading, while the second test uses read_back,
 * which folds success and failure into one string.
 */
#include "kestrova/domain/channel_preset.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrova/platform/json.hpp"

namespace {

namespace json = kestrova::platform::json;
using namespace kestrova::domain;

std::string read_back(std::string_view text) {
  auto preset = json::from_text<ChannelReviewPreset>(text);
  return preset ? json::to_compact(*preset) : "error: " + preset.error().message();
}

TEST(ChannelReviewPresetJson, EachModeKeepsItsWrittenForm) {
  struct Case {
    ChannelReviewPreset preset;
    const char* text;
  };
  const Case cases[] = {
      {{SingleChannelPreset{3, {{3, 0.01F, 0.99F}}}},
       R"({"mode":"single","channel":3,"levels":[{"channel":3,"lowQuantile":0.01,"highQuantile":0.99}]})"},
      {{CompositeChannelPreset{2, 1, 0, {}}}, R"({"mode":"composite","red":2,"green":1,"blue":0,"levels":[]})"},
      {{GridChannelPreset{}}, R"({"mode":"grid","levels":[]})"},
  };
  for (const Case& c : cases) {
    // The quantiles are floats and must print as 0.01 and 0.99; widened to double first, 0.01F
    // would show as 0.00999999977.
    EXPECT_EQ(json::to_compact(c.preset), c.text);
    EXPECT_EQ(json::from_text<ChannelReviewPreset>(c.text).value(), c.preset) << c.text;
  }
}

TEST(ChannelReviewPresetJson, ChannelsStopAtSixteenBitsAndModesAreExact) {
  // 65535 is the largest 16-bit value. The absent levels key reads as an empty list, which is
  // still written.
  EXPECT_EQ(read_back(R"({"mode":"single","channel":65535})"), R"({"mode":"single","channel":65535,"levels":[]})");
  const char* refused[] = {
      R"({"mode":"single","channel":65536})",
      R"({"mode":"grid","levels":[{"channel":-1,"lowQuantile":0,"highQuantile":1}]})",
      R"({"mode":"Grid"})",
      R"({"channel":0})",
      R"({"mode":"composite","red":0,"green":1})",
  };
  for (const char* text : refused) EXPECT_TRUE(read_back(text).starts_with("error: ")) << text;
}

}  // namespace
