// Every record kind read from a JSON Lines fixture and written back byte for byte.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/geometry.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/testing/build_paths.hpp"

namespace {

namespace json = kestrova::platform::json;
using namespace kestrova::domain;

// Binary mode keeps the line endings as stored, which a byte comparison needs. A file that cannot
// be opened fails the test here, yet the function still returns, with empty text.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(kestrova::test_support::source_dir()) + "/libs/domain/tests/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads one line as T and writes it back compactly, or gives the read error's text.
using RoundTrip = std::function<std::string(std::string_view)>;

// The returned function captures nothing, so it can be stored in a test parameter and run long
// after this call. A failed read becomes text, which the comparison of lines then reports.
template <class T>
RoundTrip through() {
  return [](std::string_view line) {
    auto value = json::from_text<T>(line);
    return value ? json::to_compact(*value) : "error: " + value.error().text();
  };
}

// Pairs two files line by line: line i of the input, passed through round_trip, must equal line i
// of the expected file.
struct FixtureCase {
  const char* input;
  const char* expected;  // same as input when byte-identical
  RoundTrip round_trip;
};

class JsonFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(JsonFixture, ReadsAndWritesBack) {
  const auto& c = GetParam();
  const std::string input = fixture(c.input);
  const std::string expected = fixture(c.expected);
  auto in_lines = json::split_json_lines(input);
  auto out_lines = json::split_json_lines(expected);
  // Unequal counts would let the loop run past the shorter list, and an empty fixture would pass
  // without comparing anything, so both stop the test.
  ASSERT_EQ(in_lines.size(), out_lines.size());
  ASSERT_FALSE(in_lines.empty());
  for (std::size_t i = 0; i < in_lines.size(); ++i)
    EXPECT_EQ(c.round_trip(in_lines[i].text), out_lines[i].text) << c.input << " line " << in_lines[i].number;
}

// Goes through the annotation module's own read_json and to_json instead of the generic template,
// so those entry points are covered as well.
RoundTrip annotation_lines() {
  return [](std::string_view line) {
    auto value = annotation::read_json(line);
    return value ? annotation::to_json(*value) : "error: " + value.error().text();
  };
}

RoundTrip image_lines() {
  return [](std::string_view line) {
    auto value = image::read_json(line);
    return value ? image::to_json(*value) : "error: " + value.error().text();
  };
}

// Apart from the geometry aliases, each file is its own expected output, so a new line in it must
// already be in the exact form the writer produces.
INSTANTIATE_TEST_SUITE_P(
    RecordKinds, JsonFixture,
    ::testing::Values(FixtureCase{"geometry.jsonl", "geometry.jsonl", through<Geometry>()},
                      FixtureCase{"geometry_aliases.jsonl", "geometry_aliases.expected.jsonl", through<Geometry>()},
                      FixtureCase{"annotations.jsonl", "annotations.jsonl", annotation_lines()},
                      FixtureCase{"images.jsonl", "images.jsonl", image_lines()},
                      FixtureCase{"qc_tags.jsonl", "qc_tags.jsonl", through<QcTag>()},
                      FixtureCase{"classes.jsonl", "classes.jsonl", through<ClassDef>()},
                      FixtureCase{"pose_schemas.jsonl", "pose_schemas.jsonl", through<PoseSchema>()},
                      FixtureCase{"capabilities.jsonl", "capabilities.jsonl", through<Capability>()}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names and needs them
      // unique, so the name is cut at the first dot. "geometry_aliases.expected.jsonl" becomes
      // "geometry_aliases" and then gets "_canonical", as its input differs. Wrapping one side in
      // std::string compares contents, not pointers.
      std::string name = info.param.expected;
      name = name.substr(0, name.find('.'));
      if (std::string(info.param.input) != info.param.expected) name += "_canonical";
      return name;
    });

TEST(JsonFixture, ValueDocumentsReadLikeText) {
  // Read from a parsed document (as the project file is), every fixture record gives the same value.
  const std::string annotations = fixture("annotations.jsonl");
  const std::string images = fixture("images.jsonl");
  for (const auto& line : json::split_json_lines(annotations)) {
    auto document = json::parse(line.text);
    ASSERT_TRUE(document);
    auto from_value = json::from_value<Annotation>(*document);
    auto from_text = annotation::read_json(line.text);
    ASSERT_TRUE(from_value && from_text);
    // Comparing values instead of text also catches a difference that writing would hide.
    EXPECT_EQ(*from_value, *from_text);
  }
  for (const auto& line : json::split_json_lines(images)) {
    auto document = json::parse(line.text);
    ASSERT_TRUE(document);
    auto from_value = json::from_value<ImageRecord>(*document);
    ASSERT_TRUE(from_value);
    // The line itself can serve as the expected text because images.jsonl must round-trip
    // unchanged in the test above.
    EXPECT_EQ(image::to_json(*from_value), line.text);
  }
}

TEST(JsonFixture, PrettyFormOfAClassList) {
  std::vector<ClassDef> classes = {{0, "person", "#FF0000"}};
  // The pretty form indents by two spaces, keeps the members in the order id, name, color and ends
  // without a newline.
  EXPECT_EQ(json::to_pretty(classes),
            "[\n  {\n    \"id\": 0,\n    \"name\": \"person\",\n    \"color\": \"#FF0000\"\n  }\n]");
}

}  // namespace
