/*
 * Covers the mask rules and the keypoint rules with one table each, plus two separate keypoint
 * tests. Each row builds a project with one image and the annotation under test, adds a second
 * annotation of another shape that the rules must pass over, and compares the messages in order.
 * Facts about masks do not come from the annotation: the project holds sets of mask ids for
 * unreadable and empty masks, and the rules look the annotation's mask up there.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kestrova/validator/rules/pose.hpp"
#include "kestrova/validator/rules/segmentation.hpp"
#include "support/project.hpp"

namespace kestrova::validator {
namespace {

using domain::geometry::Keypoint;
using domain::geometry::Keypoints;
using domain::geometry::Mask;
using testing::Project;
using V = domain::geometry::KeypointVisibility;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string evidence_text(const Finding& f) { return platform::json::to_compact(f.evidence.value()); }

TEST(SegmentationRules, Table) {
  struct Case {
    const char* name;
    bool unloadable;
    bool empty;
    std::uint32_t mask_height;
    std::vector<std::string> messages;
  };
  // An unreadable mask hides the empty finding, as nothing can be said about pixels that were not
  // read. An empty mask does not hide a size mismatch, so the second row gives both. One row of
  // pixels, 480 against 481, is enough to be reported.
  const Case cases[] = {
      {"in both sets, same size", true, true, 481, {"mask data could not be read"}},
      {"empty and smaller", false, true, 480, {"mask annotation has no painted pixels", "mask is 640x480 but the image is 640x481"}},
      {"sizes alone", false, false, 480, {"mask is 640x480 but the image is 640x481"}},
      {"fine", false, false, 481, {}},
  };
  for (const Case& c : cases) {
    Project p;
    const auto image = p.image("m.png", 640, 481);
    p.annotate(image, Mask{{"mask-1", 0}, 640, c.mask_height});
    p.annotate(image, testing::box(0, 0, 5, 5));
    if (c.unloadable) p.host_facts.unloadable_masks.insert("mask-1");
    if (c.empty) p.empty_masks.insert("mask-1");
    const auto out = rules::segmentation::check(p.input());
    EXPECT_EQ(testing::messages_of(out), c.messages) << c.name;
    for (const auto& f : out) {
      if (f.rule_id == "segmentation.mask_unreadable") {
        EXPECT_EQ(evidence_text(f), R"({"maskId":"mask-1"})");
      }
      if (f.rule_id == "segmentation.mask_image_dimension_mismatch") {
        EXPECT_EQ(evidence_text(f), R"({"imageHeight":481,"imageWidth":640,"maskHeight":480,"maskWidth":640})");
      }
      if (f.rule_id == "segmentation.empty_mask") {
        EXPECT_TRUE(f.evidence.is_null());
      }
    }
  }
}

Keypoints points(std::vector<Keypoint> list) { return Keypoints{std::move(list)}; }

TEST(PoseRules, Table) {
  struct Case {
    const char* name;
    Keypoints keypoints;
    std::vector<std::string> messages;
    // An entry left empty, or missing at the end, is not compared.
    std::vector<std::string> evidence;
    std::uint32_t schema = 0;  // 0: the keypoint count of the annotation
  };
  // Indices count from 0. On the 100 x 50 image, the point -1, 60 is 1 px past the left edge and
  // 10 past the bottom, and the larger value is reported. Points marked not labeled are exempt
  // from the position check, occluded ones are not. Stacking looks at visible points less than 1
  // px apart, so point 4 forms no pair with point 2. Four points on one spot make 4 x 3 / 2 = 6
  // pairs; the evidence lists five and gives the full total.
  const Case cases[] = {
      {"no keypoints against 17",
       points({}),
       {"has 0 keypoints, project schema expects 17", "every keypoint is marked not labeled"},
       {R"({"actual":0,"expected":17})", "null"},
       17},
      {"100.5 is inside, 100.6 is not, y - H wins",
       points({{100.5, 10, V::Visible}, {100.6, 40, V::Visible}, {-1, 60, V::Occluded}}),
       {"keypoint 1 is outside the image bounds", "keypoint 2 is outside the image bounds"},
       {"", R"({"index":2,"overshootPx":10.0,"x":-1.0,"y":60.0})"}},
      {"infinite and occluded",
       points({{kInf, 1, V::Occluded}, {5, 5, V::Visible}, {1, kInf, V::NotLabeled}}),
       {"keypoint(s) [0] have no valid position"},
       {R"({"indices":[0]})"}},
      {"1.0 apart is not stacked, 0.99 is",
       points({{10, 10, V::Visible}, {11, 10, V::Visible}, {20, 20, V::Visible}, {20.99, 20, V::Visible},
               {20, 20, V::Occluded}}),
       {"1 pair(s) of visible keypoints sit on the same spot"},
       {R"({"pairs":[[2,3]],"total":1})"}},
      {"four on one spot",
       points({{5, 5, V::Visible}, {5, 5, V::Visible}, {5, 5, V::Visible}, {5, 5, V::Visible}}),
       {"6 pair(s) of visible keypoints sit on the same spot"},
       {R"({"pairs":[[0,1],[0,2],[0,3],[1,2],[1,3]],"total":6})"}},
  };
  for (const Case& c : cases) {
    Project p;
    const auto image = p.image("p.png", 100, 50);
    p.pose_schema = domain::project::PoseSchema{};
    // Matching the schema to the row's own count keeps the wrong-count finding out of rows that
    // test something else.
    p.pose_schema->keypoint_count = c.schema ? c.schema : static_cast<std::uint32_t>(c.keypoints.points.size());
    p.annotate(image, c.keypoints);
    p.annotate(image, testing::polygon({{{0, 0}, {500, 0}, {0, 500}}}));
    const auto out = rules::pose::check(p.input());
    EXPECT_EQ(testing::messages_of(out), c.messages) << c.name;
    // The message comparison above does not stop the test, so the loop is bounded by the shorter
    // list to stay in range when the counts differ.
    for (std::size_t i = 0; i < std::min(out.size(), c.evidence.size()); ++i)
      if (!c.evidence[i].empty()) {
        EXPECT_EQ(evidence_text(out[i]), c.evidence[i]) << c.name;
      }
  }
}

TEST(PoseRules, OverShootOfPointSixIsReported) {
  Project p;
  const auto image = p.image("p.png", 100, 50);
  p.annotate(image, points({{100.6, 10, V::Visible}}));
  p.pose_schema = domain::project::PoseSchema{};
  p.pose_schema->keypoint_count = 1;
  const auto out = rules::pose::check(p.input());
  ASSERT_EQ(out.size(), 1u);
  // 100.6 has no exact binary form, so subtracting 100 does not give exactly 0.6. That is why this
  // value is tested with a tolerance here and left out of the table's evidence.
  EXPECT_NEAR(out[0].evidence.member("overshootPx")->get<double>(), 0.6, 1e-9);
}

TEST(PoseRules, WithoutASchemaOneFindingCountsThem) {
  Project p;
  const auto image = p.image("p.png", 100, 50);
  for (int i = 0; i < 3; ++i) p.annotate(image, points({{1, 1, V::NotLabeled}}));
  p.annotate(testing::next_image_id(), points({{1, 1, V::Visible}}));  // not a listed image
  const auto out = rules::pose::check(p.input());
  // Three findings come from the annotations themselves and one, placed last, speaks for the whole
  // project and so names no image. Its count is 3 and not 4, because the annotation on the
  // unlisted image is left out.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].message, "every keypoint is marked not labeled");
  EXPECT_EQ(out[3].message, "3 keypoint annotation(s), but the project has no keypoint schema");
  EXPECT_EQ(evidence_text(out[3]), R"({"annotations":3})");
  EXPECT_FALSE(out[3].image_id);
}

}  // namespace
}  // namespace kestrova::validator
