/*
 * Builds small in-memory projects, runs the quality rules over them and compares the findings with
 * exact expected values. Most tests go through `rules::quality::check` and pick one rule's
 * findings with `of_rule`, while the size tests call `size_outliers` directly so that findings of
 * other rules don't mix in. Evidence is compared as compact JSON text, so its keys, their order
 * and the number format are pinned too. Where a rule has a threshold, the inputs sit on it or just
 * beside it, so moving a limit shows up here.
 */
#include <gtest/gtest.h>

#include "kestrova/validator/rules/quality.hpp"
#include "support/project.hpp"

namespace kestrova::validator {
namespace {

using testing::box;
using testing::Project;

std::string quality_evidence(const Finding& f) { return platform::json::to_compact(f.evidence.value()); }

// Approved and Skipped images may be empty. With three findings in image order, the second being
// `images[3]` (Conflict) shows that indexes 1 and 2 were passed over.
TEST(QualityRules, EmptyImagesByStatus) {
  using S = domain::WorkflowStatus;
  Project p;
  for (const S s : {S::Unreviewed, S::Approved, S::Skipped, S::Conflict, S::NeedsChanges}) {
    const auto id = p.image();
    p.record(id).workflow_status = s;
  }
  p.annotations[p.images[4].id];  // an empty list counts as none
  const auto out = testing::of_rule(rules::quality::check(p.input()), "quality.empty_image");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].image_id, p.images[0].id);
  EXPECT_EQ(out[1].image_id, p.images[3].id);
  EXPECT_EQ(out[0].message, "image has no annotations");
  EXPECT_EQ(out[0].recommendation, "Annotate this image, or approve it if it's intentionally empty.");
}

// The limit for a rare class is a twentieth of the largest count: 1000 / 20 = 50, so 49 is
// reported and 50 is not. Class 9 has 2000 annotations but isn't in the project. If it set the
// maximum, the limit would be 100 and "enough" would be reported as well.
TEST(QualityRules, UnusedAndImbalancedClasses) {
  Project p;
  const auto image = p.image("a.png", 4000, 4000);
  p.add_class(0, "many");
  p.add_class(1, "few");
  p.add_class(2, "enough");
  p.add_class(3, "none");
  p.add_class(3, "none again");
  const std::pair<domain::ClassId, int> counts[] = {{0, 1000}, {1, 49}, {2, 50}, {9, 2000}};
  for (const auto& [id, n] : counts)
    for (int i = 0; i < n; ++i) p.annotate(image, domain::geometry::Keypoints{}, id);
  const auto out = rules::quality::check(p.input());
  const auto unused = testing::of_rule(out, "quality.class_unused");
  // Two classes share id 3 and each gets its own finding, so the rule goes by class entries and
  // not by distinct ids.
  ASSERT_EQ(unused.size(), 2u);
  EXPECT_EQ(unused[0].message, "class \"none\" has no annotations");
  EXPECT_EQ(quality_evidence(unused[1]), R"({"classId":3,"className":"none again"})");
  const auto rare = testing::of_rule(out, "quality.class_imbalance");
  // The unused classes don't appear here: a count of zero is reported as unused, not as imbalance
  // as well.
  ASSERT_EQ(rare.size(), 1u);
  EXPECT_EQ(rare[0].message, "class \"few\" has only 49 annotations, versus 1000 for the most common class");
  EXPECT_EQ(quality_evidence(rare[0]), R"({"classId":1,"className":"few","count":49,"maxCount":1000})");
}

TEST(QualityRules, NoAnnotationsAtAllMeansEveryClassUnusedAndNoImbalance) {
  Project p;
  p.image();
  p.add_class(0, "a");
  p.add_class(1, "b");
  const auto out = rules::quality::check(p.input());
  EXPECT_EQ(testing::of_rule(out, "quality.class_unused").size(), 2u);
  // The largest count is 0, so there is nothing for a class to be rare against.
  EXPECT_TRUE(testing::of_rule(out, "quality.class_imbalance").empty());
}

// A class needs at least five measured annotations before it has a typical size, and the ratio
// must be above five, not equal to it. Shares are box area over image area: 25 x 25 on 100 x 100
// is 0.0625.
TEST(QualityRules, SizeOutliers) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> boxes;  // on a 100 x 100 image
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"four samples give no median", {{25, 25}, {25, 25}, {25, 25}, {50, 100}}, {}},
      // shares 0.0625 x 4 and 0.5: median 0.0625, ratio 8
      {"five samples",
       {{25, 25}, {25, 25}, {25, 25}, {25, 25}, {50, 100}},
       {"annotation is 8.0x its class's typical size \u2014 worth a second look"}},
      // 0.3125 is exactly five times the median
      {"exactly five times", {{25, 25}, {25, 25}, {25, 25}, {25, 25}, {50, 62.5}}, {}},
  };
  for (const Case& c : cases) {
    Project p;
    const auto image = p.image("a.png", 100, 100);
    for (const auto& [w, h] : c.boxes) p.annotate(image, box(0, 0, w, h));
    // Keypoints give no size sample. If this one counted, the first case would reach five samples
    // and its 50 x 100 box would be reported.
    p.annotate(image, domain::geometry::Keypoints{});
    const auto out = rules::quality::size_outliers(p.input());
    EXPECT_EQ(testing::messages_of(out), c.messages) << c.name;
  }
}

TEST(QualityRules, OutlierEvidenceAndMedians) {
  Project p;
  const auto image = p.image("a.png", 100, 100);
  // Class 4 is never added to the project; sizes are grouped by the id on the annotation alone.
  for (double w : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 100.0}) p.annotate(image, box(0, 0, w, 100), 4);
  // shares 0.01 … 0.06 and 1.0: median 0.04; 0.01 is a quarter of it, not below a fifth
  auto out = rules::quality::size_outliers(p.input());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(quality_evidence(out[0]), R"({"areaShare":1.0,"classMedianAreaShare":0.04,"ratio":25.0})");
  EXPECT_EQ(out[0].message, "annotation is 25.0x its class's typical size \u2014 worth a second look");

  Project even;  // eight shares: the median is the mean of 0.03 and 0.04
  const auto other = even.image("b.png", 100, 100);
  for (double w : {0.5, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 100.0}) even.annotate(other, box(0, 0, w, 100));
  out = rules::quality::size_outliers(even.input());
  // 0.005 / 0.035 is about 0.14, below a fifth, and is printed as 0.1x. 0.01 / 0.035 is about 0.29
  // and passes. The full-image box is about 28.6 times the median.
  ASSERT_EQ(out.size(), 2u);
  // Compared without a tolerance, so the median has to be this sum halved, in doubles.
  EXPECT_EQ(out[0].evidence.member("classMedianAreaShare")->get<double>(), (0.03 + 0.04) / 2);
  EXPECT_EQ(out[0].message, "annotation is 0.1x its class's typical size \u2014 worth a second look");
}

TEST(QualityRules, ImageShapes) {
  struct Case {
    std::uint32_t width, height;
    const char* message;
  };
  // A side under 32 pixels is too small, and 640 / 32 = 20 is too long while 320 / 32 = 10 is
  // fine. 1000x20 breaks both limits but yields just the size finding, and a width of 0 must not
  // upset the ratio.
  const Case cases[] = {
      {640, 31, "image is only 640x31 pixels"},
      {640, 32, "image is 640x32, far longer than it is wide"},
      {320, 32, nullptr},
      {1000, 20, "image is only 1000x20 pixels"},
      {0, 500, "image is only 0x500 pixels"},
  };
  for (const Case& c : cases) {
    Project p;
    p.image("a.png", c.width, c.height);
    // Approved keeps the empty-image rule quiet, so the whole output of `check` can be compared
    // without filtering.
    p.record(p.images[0].id).workflow_status = domain::WorkflowStatus::Approved;
    const auto out = rules::quality::check(p.input());
    if (!c.message) {
      EXPECT_TRUE(out.empty()) << c.width;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.width;
    EXPECT_EQ(out[0].message, c.message);
    EXPECT_EQ(quality_evidence(out[0]),
              R"({"height":)" + std::to_string(c.height) + R"(,"width":)" + std::to_string(c.width) + "}");
  }
}

}  // namespace
}  // namespace kestrova::validator
