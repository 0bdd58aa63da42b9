/*
 * Checks the bounding box that goes with a set of keypoints: which boxes are accepted, how one is
 * made when none is given, and how an imported one is remembered. A box is four normalized values,
 * centre x and y followed by width and height. Resolving one takes either a candidate box or
 * minimum sizes in pixels to grow around the labeled points, and the result must still be valid
 * once written with six decimals. A remembered box is tied to the exact geometry it was stored
 * with.
 */
#include "kestrova/formats/yolo/pose_box.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kestrova/platform/json.hpp"

namespace kestrova::formats::yolo::pose_box {
namespace {

using domain::geometry::Keypoint;
using domain::geometry::Keypoints;
using V = domain::geometry::KeypointVisibility;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

domain::Geometry points(std::vector<Keypoint> p) { return Keypoints{std::move(p)}; }

// Takes results with different value types as long as the error is a string; success becomes a
// fixed text, so a mismatch shows what came back.
std::string box_failure(const auto& r) { return r ? std::string("<ok>") : r.error(); }

TEST(ValidateBox, FiniteSizesAndEdgeTolerance) {
  EXPECT_FALSE(validate_box({0.5, 0.5, 1.0, 1.0}));
  EXPECT_FALSE(validate_box({0.499999, 0.5, 1.0, 1.0})) << "an edge at -0.000001";
  EXPECT_EQ(validate_box({0.5, 0.5, 1.0000001, 0.5}), std::string(kBoxOutside));
  EXPECT_EQ(validate_box({0.5, 0.5, 0.2, 0.0}), std::string(kBoxNotFinite));
  EXPECT_EQ(validate_box({kNaN, 0.5, 0.2, 0.2}), std::string(kBoxNotFinite));
  EXPECT_EQ(validate_box({0.95, 0.5, 0.2, 0.2}), std::string(kBoxOutside));
}

// Takes a start and a length in pixels and the image size, and gives centre and size. With an even
// number of millionths as size, half of it is a whole number, so centre and edges can be written
// exactly. Start 100 and length 200.0005 on 1000 give 0.200001 ± 0.100001, that is 0.1 to
// 0.300002.
TEST(RepresentableAxis, AlignsToEvenMillionths) {
  EXPECT_EQ(representable_axis(100, 200.0005, 1000).value(), (Axis{0.200001, 0.200002}));
  // The wanted range is 1/3 to 1. A size of 0.666668 around 0.666666 runs from 0.333332 to 1, so
  // the extra millionth goes to the low side and the box stays inside the image.
  EXPECT_EQ(representable_axis(1, 2, 3).value(), (Axis{0.666666, 0.666668}));
  EXPECT_EQ(box_failure(representable_axis(10, 0.0004, 1000)), std::string(kRoundsToZero));
  auto wide = representable_axis(-5, 2000, 1000);  // clamped to the image, NaN-free
  EXPECT_EQ(wide.value(), (Axis{0.5, 1.0}));
  auto nan = representable_axis(kNaN, kNaN, 1000);
  EXPECT_EQ(nan.value(), (Axis{0.0, 0.0})) << "NaN limits become 0";
  // Minus infinity plus infinity is NaN, so the far limit becomes 0 like the near one. The zero
  // size comes back as a value here, not as a failure.
  EXPECT_EQ(representable_axis(-kInf, kInf, 1000).value(), (Axis{0.0, 0.0}));
}

TEST(ResolveBox, ChecksInOrder) {
  const PoseBoxSettings good{20, 20};
  const auto one = points({{5, 5, V::Visible}});
  struct Case {
    std::uint32_t w, h;
    domain::Geometry g;
    std::uint32_t k;
    std::optional<PoseBoxSettings> settings;
    std::optional<NormalizedBox> candidate;
    std::string message;
  };
  // The first case has a usable candidate, yet the bad settings are still refused. The case with
  // width 0 also has the wrong geometry, which shows that the image size is checked earlier. A
  // labeled point may lie up to half a pixel outside, so -0.51 fails, while the position of an
  // unlabeled point is ignored. A candidate width of 0.0000004 is positive but is written as
  // 0.000000, hence the longer message; a width of 0.0 fails before that step.
  const Case cases[] = {
      {100, 100, one, 1, PoseBoxSettings{-1, 5}, NormalizedBox{0.5, 0.5, 0.1, 0.1}, std::string(kSettingsUnusable)},
      {100, 100, one, 1, PoseBoxSettings{kNaN, 5}, std::nullopt, std::string(kSettingsUnusable)},
      {0, 100, domain::geometry::Box{}, 1, good, std::nullopt, std::string(kImageDimensions)},
      {100, 100, domain::geometry::Box{}, 1, good, std::nullopt, std::string(kNotKeypoints)},
      {100, 100, one, 0, good, std::nullopt, "expected 0 keypoints, got 1"},
      {100, 100, one, 2, good, std::nullopt, "expected 2 keypoints, got 1"},
      {100, 100, points({{-0.51, 5, V::Occluded}}), 1, good, std::nullopt, std::string(kKeypointsOutside)},
      {100, 100, points({{5, kNaN, V::Visible}}), 1, good, std::nullopt, std::string(kKeypointsOutside)},
      {100, 100, points({{-100, -100, V::NotLabeled}}), 1, good, std::nullopt, std::string(kNoLabeledPoints)},
      {100, 100, one, 1, std::nullopt, std::nullopt, std::string(kNeedSettings)},
      {100, 100, one, 1, PoseBoxSettings{101, 5}, std::nullopt, std::string(kMinimumExceedsImage)},
      {100, 100, one, 1, std::nullopt, NormalizedBox{0.5, 0.5, 0.0000004, 0.1},
       "box is invalid after six-decimal serialization: " + std::string(kBoxNotFinite)},
      {100, 100, one, 1, std::nullopt, NormalizedBox{0.5, 0.5, 0.0, 0.1}, std::string(kBoxNotFinite)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(box_failure(resolve_box(c.w, c.h, c.g, c.k, c.settings, c.candidate)), c.message) << c.message;
}

TEST(ResolveBox, GrowsAroundPointsOrUsesTheCandidate) {
  // A width of 20 around x = 5 runs from -5 to 15 and is cut to 0 to 15, giving centre 0.075 and
  // width 0.15. The cut side is not made up for on the other.
  auto grown = resolve_box(100, 100, points({{5, 50, V::Visible}}), 1, PoseBoxSettings{20, 10}, std::nullopt);
  ASSERT_TRUE(grown) << grown.error();
  EXPECT_NEAR((*grown)[0], 0.075, 1e-12);
  EXPECT_NEAR((*grown)[2], 0.15, 1e-12);
  EXPECT_NEAR((*grown)[1], 0.5, 1e-12);
  EXPECT_NEAR((*grown)[3], 0.1, 1e-12);
  // The point is moved to x = 0 before the box grows: -2 to 2 is cut to 0 to 2, centre 0.01.
  // Growing from -0.5 would give 0.0075.
  auto edge = resolve_box(100, 100, points({{-0.5, 50, V::Visible}, {0, 0, V::NotLabeled}}), 2, PoseBoxSettings{4, 4},
                          std::nullopt);
  ASSERT_TRUE(edge) << "a point half a pixel outside is clamped";
  EXPECT_NEAR((*edge)[0], 0.01, 1e-12);
  // Seven decimals on purpose: the candidate is checked in its six-decimal form but returned
  // unrounded.
  const NormalizedBox candidate{0.1234567, 0.5, 0.2, 0.2};
  EXPECT_EQ(resolve_box(100, 100, points({{5, 50, V::Visible}}), 1, std::nullopt, candidate).value(), candidate);
}

TEST(ImportedBox, StoredBoxLivesWhileTheGeometryIsUnchanged) {
  domain::Annotation a;
  a.geometry = points({{64, 48, V::Visible}, {0, 0, V::NotLabeled}});
  remember_box(a, {0.5, 0.5, 0.25, 0.25});
  // Pins the stored text, key order and number format included, as entries already saved must stay
  // readable.
  EXPECT_EQ(platform::json::to_compact(a.attributes.at(std::string(domain::annotation::kYoloPoseBoxAttribute))),
            R"({"geometry":{"points":[{"visibility":"visible","x":64.0,"y":48.0},{"visibility":"notLabeled",)"
            R"("x":0.0,"y":0.0}],"type":"keypoints"},"normalized":[0.5,0.5,0.25,0.25]})");
  EXPECT_EQ(imported_box(a), (NormalizedBox{0.5, 0.5, 0.25, 0.25}));
  domain::Annotation moved = a;
  // The geometry is compared without a tolerance, so even a ten-millionth of a pixel makes the
  // stored box void.
  moved.geometry.get_if<Keypoints>()->points[0].x = 64.0000001;
  EXPECT_FALSE(imported_box(moved));

  const std::string key(domain::annotation::kYoloPoseBoxAttribute);
  // Replaces the entry in a copy whose geometry is untouched, so each outcome depends on the JSON
  // alone.
  auto stored_as = [&](std::string_view json) {
    domain::Annotation b = a;
    b.attributes[key] = platform::json::parse(json).value();
    return imported_box(b);
  };
  const std::string geometry = platform::json::to_compact(a.geometry);
  // An entry may also be an array, with the box first and the geometry second. In the object form
  // extra keys are ignored and order does not matter.
  EXPECT_EQ(stored_as("[[0.5, 0.5, 0.25, 0.25], " + geometry + "]"), (NormalizedBox{0.5, 0.5, 0.25, 0.25}));
  EXPECT_EQ(stored_as(R"({"extra": 1, "normalized": [0.5, 0.5, 1, 1], "geometry": )" + geometry + "}"),
            (NormalizedBox{0.5, 0.5, 1.0, 1.0}));
  EXPECT_FALSE(stored_as(R"({"normalized": [0.5, 0.5, 0.25], "geometry": )" + geometry + "}"));
  // The right number of values is not enough: a width of 2 is no valid box, so the entry is
  // ignored.
  EXPECT_FALSE(stored_as(R"({"normalized": [0.5, 0.5, 2, 0.25], "geometry": )" + geometry + "}"));
  EXPECT_FALSE(stored_as(R"({"normalized": [0.5, 0.5, 0.2, 0.2]})"));
  EXPECT_FALSE(stored_as("7"));
}

// Width and height each get their own median, the upper one for an even count. A pair with a NaN
// is dropped whole: heights 2.35, 4 and 1 leave 2.35, rounded to 2.4, whereas keeping the 5 would
// have given 4. A median that rounds to 0.0 gives no suggestion.
TEST(SuggestSettings, MedianRoundedToATenth) {
  EXPECT_EQ(suggest_settings({{10, 5}, {30, 7}}), (PoseBoxSettings{30.0, 7.0}));
  EXPECT_EQ(suggest_settings({{12.34, 0.04}}), std::nullopt);
  EXPECT_EQ(suggest_settings({{0, 5}}), std::nullopt);
  EXPECT_EQ(suggest_settings({{kNaN, 5}, {1.25, 2.35}, {3, 4}, {2, 1}}), (PoseBoxSettings{2.0, 2.4}));
  EXPECT_EQ(suggest_settings({}), std::nullopt);
}

TEST(ValidateSchema, TheDomainsText) {
  EXPECT_TRUE(validate_schema(domain::PoseSchema{1, {"nose"}, {}}));
  EXPECT_EQ(box_failure(validate_schema(domain::PoseSchema{17, std::vector<std::string>(16, "p"), {}})),
            "invalid pose schema: expected 17 labels, got 16");
}

}  // namespace
}  // namespace kestrova::formats::yolo::pose_box
