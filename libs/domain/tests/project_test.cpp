/*
 * Checks which pose schemas are accepted, the exact text of each refusal, and how capabilities map
 * to and from text.
 */
#include "kestrova/domain/project.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kestrova::domain;

TEST(PoseSchema, ChecksRunInOrder) {
  struct Case {
    std::uint32_t count;
    std::vector<std::string> labels;
    std::vector<project::PoseEdge> edges;
    const char* text;  // nullptr: accepted
  };
  // Rows with two faults show which check answers first: count 0 is reported before edge (5, 5),
  // and the label mismatch before (0, 9). Three keypoints allow indices 0 to 2, so (1, 3) is named
  // ahead of (4, 0). Empty labels, self-edges and repeated edges pass.
  const Case cases[] = {
      {0, {}, {{5, 5}}, "invalid pose schema: keypoint_count must be at least 1"},
      {3, {"a", "b"}, {{0, 9}}, "invalid pose schema: expected 3 labels, got 2"},
      {3,
       {"a", "b", "c"},
       {{0, 1}, {1, 3}, {4, 0}},
       "invalid pose schema: edge (1, 3) references an out-of-range keypoint index"},
      {3, {"a", "b", "c"}, {{3, 0}}, "invalid pose schema: edge (3, 0) references an out-of-range keypoint index"},
      {3, {"", "", ""}, {{2, 2}, {0, 1}, {0, 1}}, nullptr},
  };
  for (const auto& c : cases) {
    auto schema = PoseSchema::make(c.count, c.labels, c.edges);
    if (c.text == nullptr) {
      // A fatal assertion, so a refused schema is never dereferenced below.
      ASSERT_TRUE(schema);
      EXPECT_EQ(*schema, (PoseSchema{c.count, c.labels, c.edges}));
    } else {
      ASSERT_FALSE(schema);
      EXPECT_EQ(schema.error().to_string(), c.text);
    }
  }
}

TEST(Capability, Texts) {
  EXPECT_EQ(project::to_text(Capability::OrientedBox), "obb");
  EXPECT_EQ(project::capability_from_text("box"), Capability::Box);
  // Matching is case-sensitive.
  EXPECT_EQ(project::capability_from_text("Box"), std::nullopt);
}

}  // namespace
