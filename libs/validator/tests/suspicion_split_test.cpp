/*
 * Tests the duplicate-annotation checks and the dataset-split checks on projects built in memory.
 * Each test fills a Project, passes its input() to one rule group and compares the findings with
 * exact texts. The tables pin where findings start and stop, and the evidence is compared as JSON
 * text. One test also goes through the full run, to see how the group's own cap fits with the
 * validator's.
 */
#include <gtest/gtest.h>

#include "kestrova/validator/rules/split.hpp"
#include "kestrova/validator/rules/suspicion.hpp"
#include "support/project.hpp"

namespace kestrova::validator {
namespace {

using domain::DatasetSplit;
using testing::box;
using testing::Project;

// Comparing the compact text also pins key order and number format, such as 1.0 rather than 1.
std::string evidence_of(const Finding& f) { return platform::json::to_compact(f.evidence.value()); }

TEST(SuspicionRules, IdenticalSameClassBoxes) {
  Project p;
  const auto image = p.image();
  const auto a = p.annotate(image, box(10, 10, 20, 20));
  const auto b = p.annotate(image, box(10, 10, 20, 20));
  const auto c = p.annotate(image, box(10, 10, 20, 20));
  const auto out = rules::suspicion::check(p.input());
  ASSERT_EQ(out.size(), 3u);
  // Three identical boxes make three pairs. Each is reported once, on the annotation created
  // earlier, with the later one as the related annotation.
  const std::pair<domain::AnnotationId, domain::AnnotationId> pairs[] = {{a, b}, {a, c}, {b, c}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].rule_id, "suspicion.duplicate_annotation");
    EXPECT_EQ(out[i].message, "overlaps another same-class annotation at IoU 1.00 \u2014 likely a duplicate");
    EXPECT_EQ(out[i].recommendation, "Delete one of the duplicate annotations.");
    EXPECT_EQ(out[i].annotation_id, pairs[i].first);
    EXPECT_EQ(out[i].related_annotation_ids, std::vector{pairs[i].second});
    EXPECT_EQ(evidence_of(out[i]), R"({"iou":1.0,"otherAnnotationId":")" + pairs[i].second.to_string() + R"("})");
  }
}

// The two kinds of overlap have different limits: at IoU 0.94 a same-class pair is reported and a
// different-class pair is not. The concave polygon lacks a triangle 100 wide and 3 high, so its
// area is 10000 - 150 = 9850 and its IoU with the box is 0.985, reported as 0.98. Filling the
// notch would give 1.00, so this case shows that the real outline is measured.
TEST(SuspicionRules, Thresholds) {
  struct Case {
    const char* name;
    domain::Geometry second;
    domain::ClassId second_class;
    // Empty when the pair must give no finding.
    std::vector<std::string> messages;
  };
  // 100 x 100 against 100 x 94: IoU 0.94; against 100 x 85: 0.85; against 80 wide: 0.8
  const Case cases[] = {
      {"different classes at 1", box(0, 0, 100, 100), 1, {"overlaps a different-class annotation at IoU 1.00"}},
      {"different classes at 0.94", box(0, 0, 100, 94), 1, {}},
      {"same class at 0.94", box(0, 0, 100, 94), 0,
       {"overlaps another same-class annotation at IoU 0.94 \u2014 likely a duplicate"}},
      {"same class at 0.85", box(0, 0, 100, 85), 0, {}},
      {"area prefilter", box(0, 0, 80, 100), 0, {}},
      {"sharing an edge", box(100, 0, 100, 100), 0, {}},
      {"mask", domain::geometry::Mask{{"m", 0}, 100, 100}, 0, {}},
      {"concave polygon",
       testing::polygon({{{0, 0}, {100, 0}, {100, 100}, {50, 97}, {0, 100}}}),
       0,
       {"overlaps another same-class annotation at IoU 0.98 \u2014 likely a duplicate"}},
  };
  for (const Case& c : cases) {
    Project p;
    const auto image = p.image("a.png", 200, 200);
    p.annotate(image, box(0, 0, 100, 100));
    p.annotate(image, c.second, c.second_class);
    p.annotate(p.image(), box(0, 0, 100, 100));  // another image never pairs
    EXPECT_EQ(testing::messages_of(rules::suspicion::check(p.input())), c.messages) << c.name;
  }
}

// One pair on each of 6000 images gives 6000 duplicates. The summary takes the last of the 5000
// places, so 4999 pairs are listed and 6000 - 4999 = 1001 are counted as suppressed.
TEST(SuspicionRules, ListsUpToTheCapAndSummarisesTheRest) {
  Project p;
  for (int i = 0; i < 6000; ++i) {
    const auto image = p.image();
    p.annotate(image, box(1, 1, 10, 10));
    p.annotate(image, box(1, 1, 10, 10));
  }
  const auto own = rules::suspicion::check(p.input());
  ASSERT_EQ(own.size(), 5000u);
  EXPECT_EQ(own.back().message, "1001 more findings of this kind are not listed");
  EXPECT_EQ(evidence_of(own.back()), R"({"suppressed":1001})");
  // The full run must leave the capped list as it is: a second cut would drop entries or count the
  // rule as suppressed again.
  const auto run = run_validation_summarised(p.input());
  EXPECT_EQ(testing::of_rule(run.findings, "suspicion.duplicate_annotation").size(), 5000u);
  EXPECT_FALSE(run.suppressed.contains("suspicion.duplicate_annotation"));
}

// Three equal boxes make three pairs. One is listed and the summary counts the other two, so the
// result holds two entries although the cap is one.
TEST(SuspicionRules, CapOfOneListsOnePair) {
  Project p;
  p.thresholds.max_findings_per_rule = 1;
  const auto image = p.image();
  for (int i = 0; i < 3; ++i) p.annotate(image, box(1, 1, 10, 10));
  const auto own = rules::suspicion::check(p.input());
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[1].message, "2 more findings of this kind are not listed");
}

struct SplitCounts {
  int train, validation, test, unassigned;
};

// Images are added in the order train, validation, test, unassigned, so a position in images tells
// the split. With {1, 1, 1, 0}, position 0 is train, 1 is validation and 2 is test.
Project with_splits(SplitCounts c) {
  Project p;
  const std::pair<int, DatasetSplit> parts[] = {{c.train, DatasetSplit::Train},
                                                {c.validation, DatasetSplit::Validation},
                                                {c.test, DatasetSplit::Test},
                                                {c.unassigned, DatasetSplit::Unassigned}};
  for (const auto& [n, split] : parts)
    for (int i = 0; i < n; ++i) p.image("", 100, 100, split);
  return p;
}

TEST(SplitRules, Ratios) {
  struct Case {
    SplitCounts counts;
    std::vector<std::string> messages;
  };
  // The counts are train, validation, test, unassigned. {1, 7, 0, 0} and {2, 14, 0, 0} have the
  // same ratio, but only the larger project is reported, so the number of images matters too. Its
  // shares are 12.5% and 87.5%, and these ties round to the even 12 and 88. A project with no
  // assigned image at all gives no finding.
  const Case cases[] = {
      {{0, 0, 0, 30}, {}},
      {{3, 1, 0, 2}, {"2 image(s) belong to no split while 4 do"}},
      {{6, 3, 1, 0}, {}},
      {{9, 1, 0, 0}, {}},
      {{10, 0, 0, 0}, {"split is 100% train / 0% validation / 0% test"}},
      {{1, 7, 0, 0}, {}},
      {{2, 14, 0, 0}, {"split is 12% train / 88% validation / 0% test"}},
  };
  for (const Case& c : cases) {
    const Project p = with_splits(c.counts);
    EXPECT_EQ(testing::messages_of(rules::split::check(p.input())), c.messages) << c.counts.train;
  }
  // One unassigned image beside a lopsided split brings both findings, the unassigned one first.
  const auto out = rules::split::check(with_splits({2, 14, 0, 1}).input());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(evidence_of(out[0]), R"({"assigned":16,"unassigned":1})");
  EXPECT_EQ(evidence_of(out[1]), R"({"test":0,"train":2,"validation":14})");
}

// A class is reported for a split that has images but none annotated with it, provided that
// training has it. An empty test split therefore gives no message, nor does a class seen only in
// validation.
TEST(SplitRules, ClassesMissingFromASplit) {
  struct Case {
    const char* name;
    SplitCounts counts;
    std::vector<int> annotated;  // image positions annotated with class 0
    std::vector<std::string> messages;
  };
  const std::string validation = "class \"car\" appears in training but never in validation";
  const std::string test = "class \"car\" appears in training but never in test";
  const Case cases[] = {
      {"train only", {1, 1, 1, 0}, {0}, {validation, test, validation, test}},
      {"no test images", {1, 1, 0, 0}, {0}, {validation, validation}},
      {"never in train", {1, 1, 1, 0}, {1}, {}},
      {"everywhere", {1, 1, 1, 0}, {0, 1, 2}, {}},
  };
  for (const Case& c : cases) {
    Project p = with_splits(c.counts);
    p.add_class(0, "car");
    // The class is defined twice on purpose: each definition gets its own findings, so the
    // expected messages repeat, definition by definition.
    p.add_class(0, "car");
    for (int at : c.annotated) p.annotate(p.images[static_cast<std::size_t>(at)].id, box(0, 0, 5, 5));
    EXPECT_EQ(testing::messages_of(rules::split::check(p.input())), c.messages) << c.name;
  }
  Project p = with_splits({1, 1, 0, 0});
  // Id 3 differs from the class's position 0, so the evidence shows which of the two is reported.
  p.add_class(3, "car");
  p.annotate(p.images[0].id, box(0, 0, 5, 5), 3);
  const auto out = rules::split::check(p.input());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(evidence_of(out[0]), R"({"classId":3,"className":"car","split":"validation"})");
}

}  // namespace
}  // namespace kestrova::validator
