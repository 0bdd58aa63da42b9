/*
 * Pins the two ways numbers become text, the debug form and the message form, and the debug text
 * of geometries that is built on the first. It also checks the JSON keys of the pose box settings.
 * Expected values are complete strings, so a change in spacing, field order or number form fails
 * here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kestrova/domain/geometry.hpp"
#include "kestrova/domain/number_text.hpp"
#include "kestrova/domain/pose_export.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::domain::geometry {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DebugNumber, ExponentFrom1e16AndBelow1e4WithoutPlus) {
  struct Case {
    double value;
    const char *text;
  };
  // The exponent form starts at 1e16 and again below 1e-4. Doubles near 1e16 are 2 apart, so
  // 9999999999999998.0 is the last value under the upper limit and stays plain; 1e-4 stays plain
  // too, while 9.99e-5 does not.
  const Case cases[] = {
      {30, "30.0"},
      {0.25, "0.25"},
      {-0.0, "-0.0"},
      {0, "0.0"},
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e16, "1.5e16"},
      {1e-4, "0.0001"},
      {2.5e-5, "2.5e-5"},
      {-2.5e-5, "-2.5e-5"},
      {9.99e-5, "9.99e-5"},
      {5e-324, "5e-324"},
      {1e300, "1e300"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  // Comparing texts lets the table cover NaN, which never equals itself, and -0.0, which equals 0.
  for (const Case &c : cases)
    EXPECT_EQ(number_text::debug_number(c.value), c.text) << c.text;
}

TEST(MessageNumber, PlainShortestWithoutFraction) {
  // Unlike the debug form, whole values get no ".0" here and small ones no exponent.
  EXPECT_EQ(number_text::message_number(3.0), "3");
  EXPECT_EQ(number_text::message_number(-0.0), "-0");
  EXPECT_EQ(number_text::message_number(1e-7), "0.0000001");
  EXPECT_EQ(number_text::message_number(kNaN), "NaN");
  EXPECT_EQ(number_text::message_number(-kInf), "-inf");
}

TEST(GeometryDebugText, NamesEveryVariantAndField) {
  struct Case {
    Geometry geometry;
    const char *text;
  };
  // The values are plain aggregates that skip the checked constructors, so empty rings and NaN
  // coordinates can reach debug_text.
  const Case cases[] = {
      {Box{10, 20, 30, 40},
       "Box { x: 10.0, y: 20.0, width: 30.0, height: 40.0 }"},
      {OrientedBox{10, 20, 4, 2, 30},
       "OrientedBox { cx: 10.0, cy: 20.0, width: 4.0, height: 2.0, angle_deg: "
       "30.0 }"},
      {Polygon{{{{1, 2}, {5, 2}, {5, 6}}}},
       "Polygon { rings: [[Point { x: 1.0, y: 2.0 }, Point { x: 5.0, y: 2.0 }, "
       "Point { x: 5.0, y: 6.0 }]] }"},
      {Polygon{{{{1, 2}}, {}}},
       "Polygon { rings: [[Point { x: 1.0, y: 2.0 }], []] }"},
      {Polygon{}, "Polygon { rings: [] }"},
      {Mask{MaskRef{"m\"1", 3}, 640, 480},
       "Mask { mask_ref: MaskRef { mask_id: \"m\\\"1\", revision: 3 }, width: "
       "640, height: 480 }"},
      {Keypoints{{{1.5, kNaN, KeypointVisibility::Visible},
                  {0, 0, KeypointVisibility::NotLabeled},
                  {1e16, 2.5e-5, KeypointVisibility::Occluded}}},
       "Keypoints { points: [Keypoint { x: 1.5, y: NaN, visibility: Visible }, "
       "Keypoint { x: 0.0, y: 0.0, "
       "visibility: NotLabeled }, Keypoint { x: 1e16, y: 2.5e-5, visibility: "
       "Occluded }] }"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(debug_text(c.geometry), c.text);
}

TEST(PoseBoxSettingsJson, KeysAndArrayForm) {
  using pose_export::PoseBoxSettings;
  EXPECT_EQ(platform::json::to_compact(PoseBoxSettings{4.0, 2.5}),
            R"({"minWidthPx":4.0,"minHeightPx":2.5})");
  // The array form takes the members in their declared order, width first.
  EXPECT_EQ(platform::json::from_text<PoseBoxSettings>("[1, 2]").value(),
            (PoseBoxSettings{1.0, 2.0}));
}

} // namespace
} // namespace kestrova::domain::geometry
