/*
 * Checks the geometry rules against hand-written expectations for boxes, rotated boxes and
 * polygons. Each table row becomes a project with one image and one annotation, the rules run over
 * that project's input, and the findings are compared in order with the row's list. Two further
 * tests work without the table: one compares the reported bounding box with the one the domain
 * type computes, the other feeds shapes and placements that must give no finding. Many rows sit on
 * or just past a threshold, so a changed limit, rounding or rule order shows up here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kestrova/validator/rules/geometry.hpp"
#include "support/project.hpp"

namespace kestrova::validator {
namespace {

using testing::box;
using testing::obb;
using testing::polygon;
using testing::Project;
// JSON has no NaN, so a field with this value is expected as null in the evidence, while the
// message prints NaN.
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Expect {
  std::string rule;
  std::string message;
  std::string evidence;  // compact JSON; empty: not compared
};

// The image size comes last so that a row can leave it out and get 100 x 100, where a coordinate
// reads as a percentage of the side.
struct Case {
  const char* name;
  domain::Geometry geometry;
  std::vector<Expect> findings;
  std::uint32_t width = 100;
  std::uint32_t height = 100;
};

void run_table(std::span<const Case> cases) {
  for (const Case& c : cases) {
    Project p;
    const auto image = p.image("x.png", c.width, c.height);
    const auto annotation = p.annotate(image, c.geometry);
    const auto out = rules::geometry::check(p.input());
    // ASSERT_EQ returns from run_table on a mismatch, which lets the loop below index both lists
    // with i. It also means that the rows after a failing one are not run.
    ASSERT_EQ(out.size(), c.findings.size()) << c.name << ": " << (out.empty() ? "" : out[0].message);
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].rule_id, c.findings[i].rule) << c.name;
      EXPECT_EQ(out[i].message, c.findings[i].message) << c.name;
      if (!c.findings[i].evidence.empty()) {
        EXPECT_EQ(platform::json::to_compact(out[i].evidence.value()), c.findings[i].evidence) << c.name;
      }
      EXPECT_EQ(out[i].image_id, image);
      EXPECT_EQ(out[i].annotation_id, annotation);
    }
  }
}

TEST(GeometryRules, Boxes) {
  // The box numbers are x, y, width and height. An overshoot of 0.5 px is accepted, 0.6 is
  // reported. An area of 16 is not tiny, but 4 x 3.99 = 15.96 is, and only the message rounds it
  // to 16.0. A ratio of 100 / 5 = 20 passes, 101 / 5 = 20.2 does not; that row needs the 200 px
  // image, because at 100 px it would also stick out by 1. A share of 95 x 100 / 10000 = 0.95
  // already counts as huge.
  const Case cases[] = {
      {"0 x 5 at 10, 10",
       box(10, 10, 0, 5),
       {{"geometry.invalid_box", "box has an unusable size or position (0 x 5 at 10, 10)",
         R"({"height":5.0,"width":0.0,"x":10.0,"y":10.0})"}}},
      {"NaN position",
       box(kNotANumber, 1, 2, 2),
       {{"geometry.invalid_box", "box has an unusable size or position (2 x 2 at NaN, 1)",
         R"({"height":2.0,"width":2.0,"x":null,"y":1.0})"}}},
      {"overshoot 0.5 is inside", box(-0.5, 0, 10, 10), {}},
      {"overshoot 0.6",
       box(-0.6, 0, 10, 10),
       {{"geometry.out_of_bounds", "annotation extends outside the image bounds",
         R"({"bbox":[-0.6,0.0,9.4,10.0],"imageHeight":100,"imageWidth":100,"overshootPx":0.6})"}}},
      {"4 x 4 is not tiny", box(0, 0, 4, 4), {}},
      {"4 x 3.99 is tiny",
       box(0, 0, 4, 3.99),
       {{"geometry.tiny_box", "annotation area is only 16.0px\u00b2, likely a mis-click", R"({"areaPx":15.96})"}}},
      {"ratio exactly 20", box(0, 0, 100, 5), {}, 200, 200},
      {"101 x 5",
       box(0, 0, 101, 5),
       {{"geometry.extreme_aspect_ratio", "box is 20 times longer than it is wide",
         R"({"height":5.0,"ratio":20.2,"width":101.0})"}},
       200,
       200},
      {"95 %", box(0, 0, 95, 100), {{"geometry.huge_box", "annotation covers 95% of the image", R"({"areaShare":0.95})"}}},
      {"an image without area", box(0, 0, 5, 5), {{"geometry.out_of_bounds", "annotation extends outside the image bounds", ""}}, 0, 0},
  };
  run_table(cases);
}

TEST(GeometryRules, RotatedBoxes) {
  // One shape can give several findings, and their order is part of the expectation: 30 x 0.5 has
  // an area of 15 and a ratio of 60, so tiny comes before aspect ratio. The last row would span 0
  // to 10 in x if it were not turned; at 45 degrees its half diagonal is about 7.07, so it reaches
  // x = -2.07.
  const Case cases[] = {
      {"NaN angle",
       obb(10, 10, 4, 5, kNotANumber),
       {{"geometry.invalid_obb", "rotated box has an unusable size, centre or angle (4 x 5)",
         R"({"angleDeg":null,"cx":10.0,"cy":10.0,"height":5.0,"width":4.0})"}}},
      {"negative width", obb(10, 10, -4, 5, 0),
       {{"geometry.invalid_obb", "rotated box has an unusable size, centre or angle (-4 x 5)", ""}}},
      {"thin and tiny",
       obb(50, 50, 30, 0.5, 45),
       {{"geometry.tiny_box", "annotation area is only 15.0px\u00b2, likely a mis-click", ""},
        {"geometry.extreme_aspect_ratio", "box is 60 times longer than it is wide", ""}}},
      {"sticking out when turned", obb(5, 50, 10, 10, 45),
       {{"geometry.out_of_bounds", "annotation extends outside the image bounds", ""}}},
  };
  run_table(cases);
}

TEST(GeometryRules, Polygons) {
  // Repeats are dropped before a ring's points are counted, and a repeated closing point counts as
  // one. The bow-tie's signed area cancels to zero, yet it is reported as self-intersecting and
  // not as enclosing no area. The pinched ring visits 20, 20 twice, but not in succession, so it
  // is no duplicate point. Crossings are looked for within a ring, not between rings. The concave
  // shape covers 10000 - 50 = 9950 px, and 99.5% is printed as 100%.
  const Case cases[] = {
      {"no rings", polygon({}), {{"geometry.invalid_polygon", "polygon has no rings", "null"}}},
      {"infinite coordinate",
       polygon({{{0, 0}, {kInf, 0}, {5, 5}}}),
       {{"geometry.invalid_polygon", "polygon has a coordinate that is not a number", "null"}}},
      {"closing point repeated",
       polygon({{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}}),
       {{"geometry.duplicate_points", "polygon repeats 1 point(s)", R"({"removed":1})"}}},
      {"two-point second ring",
       polygon({{{0, 0}, {10, 0}, {10, 10}, {10, 10}}, {{1, 1}, {2, 2}}}),
       {{"geometry.duplicate_points", "polygon repeats 1 point(s)", ""},
        {"geometry.invalid_polygon", "polygon ring has only 2 distinct point(s); a polygon needs three", "null"}}},
      {"three points on one line",
       polygon({{{0, 0}, {5, 5}, {10, 10}}}),
       {{"geometry.invalid_polygon", "polygon encloses no area (its points lie on one line)", ""}}},
      {"only the first ring is tested for a line",
       polygon({{{0, 0}, {50, 0}, {50, 50}, {0, 50}}, {{1, 1}, {2, 2}, {3, 3}}}),
       {}},
      {"bow-tie past the edge",
       polygon({{{90, 90}, {110, 110}, {110, 90}, {90, 110}}}),
       {{"geometry.self_intersecting_polygon", "polygon has self-intersecting edges", R"({"ring":0})"},
        {"geometry.out_of_bounds", "annotation extends outside the image bounds", ""}}},
      {"pinched ring",
       polygon({{{10, 10}, {20, 20}, {30, 10}, {30, 30}, {20, 20}, {10, 30}}}),
       {{"geometry.self_intersecting_polygon", "polygon has self-intersecting edges", R"({"ring":0})"}}},
      {"a hole crossing the outer ring",
       polygon({{{10, 10}, {50, 10}, {50, 50}, {10, 50}}, {{40, 40}, {60, 40}, {60, 60}, {40, 60}}}),
       {}},
      {"tiny triangle",
       polygon({{{0, 0}, {4, 0}, {0, 4}}}),
       {{"geometry.tiny_box", "annotation area is only 8.0px\u00b2, likely a mis-click", R"({"areaPx":8.0})"}}},
      {"huge concave",
       polygon({{{0, 0}, {100, 0}, {100, 100}, {50, 99}, {0, 100}}}),
       {{"geometry.huge_box", "annotation covers 100% of the image", ""}}},
  };
  run_table(cases);
}

// The out-of-bounds "bbox" is the domain's bounding box to the bit, signed zeros included,
// however the polygon's or rotated box's points are placed.
TEST(GeometryRules, OutOfBoundsBoxIsTheDomainsBoundingBox) {
  // Each shape leaves the 10 x 10 image used below by more than the tolerance, so the finding that
  // carries the box is present. The zeros of both signs are placed at different points because the
  // order in which equal values are met can decide which sign survives.
  const domain::Geometry cases[] = {
      polygon({{{-0.0, 1}, {0.0, 5}, {20, 5}, {20, 1}}}),
      polygon({{{0.0, 1}, {-0.0, 5}, {20, 5}, {20, -0.0}, {20, 0.0}}}),
      polygon({{{1, 1}, {20, 1}, {20, 7}, {1, 7}}, {{2, 2}, {3, 2}, {3, 9}}}),  // a second ring reaching further
      polygon({{{1e-300, 2}, {20, 1e-300}, {20, 7}}}),
      obb(5, 5, 30, 4, 0),
      obb(0, 0, 30, 4, 90),
      obb(0, 0, 30, 4, 0),
      obb(-0.0, 3, 30, 4, 180),
      obb(5, 5, 30, 4, 45),
  };
  for (const auto& geometry : cases) {
    Project p;
    const auto image = p.image("x.png", 10, 10);
    p.annotate(image, geometry);
    // The other rules are filtered out, since a shape this large for its image may trip more than
    // one of them.
    const auto out = testing::of_rule(rules::geometry::check(p.input()), "geometry.out_of_bounds");
    ASSERT_EQ(out.size(), 1u) << platform::json::to_compact(geometry);
    const auto b = *geometry.bounding_box();
    // The corners are put in order before the comparison, which is made on JSON text: as doubles,
    // -0.0 and 0.0 are equal, so comparing numbers would not notice a wrong sign.
    const auto want = testing::Json::array({std::min(b.min_x, b.max_x), std::min(b.min_y, b.max_y),
                                            std::max(b.min_x, b.max_x), std::max(b.min_y, b.max_y)});
    EXPECT_EQ(platform::json::to_compact(*out[0].evidence.member("bbox")), platform::json::to_compact(want))
        << platform::json::to_compact(geometry);
  }
}

TEST(GeometryRules, MasksKeypointsAndUnlistedImagesGiveNothing) {
  Project p;
  const auto image = p.image("x.png", 10, 10);
  p.annotate(image, domain::geometry::Mask{{"m", 0}, 50, 50});
  p.annotate(image, domain::geometry::Keypoints{{{kNotANumber, -5, domain::geometry::KeypointVisibility::Visible}}});
  // A box of zero size would be invalid on a listed image; here it is filed under an id that the
  // project's image list lacks, so it is skipped.
  p.annotate(testing::next_image_id(), box(0, 0, 0, 0));
  EXPECT_TRUE(rules::geometry::check(p.input()).empty());
}

}  // namespace
}  // namespace kestrova::validator
