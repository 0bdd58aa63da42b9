/*
 * Checks how one YOLO pose label line is parsed and how its box is loaded. Faults in the column
 * count, class or keypoints refuse the line, whereas a faulty box is recorded in the parsed line
 * and the keypoints are kept. Boxes that stick out of the image by up to half a pixel are snapped
 * to its edge, which is why parsing needs the image size.
 */
#include "kestrova/formats/yolo/pose.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrova::formats::yolo::pose {
namespace {

using domain::geometry::Keypoint;
using domain::geometry::KeypointVisibility;
using Kind = PoseBoxLoad::Kind;

// Class 0 is the only one defined, so a well-formed id such as 4 is refused.
const line_rules::ClassSet kClasses{0};

std::expected<PoseLine, std::string> parse(const std::string& line, std::uint32_t k = 1) {
  return parse_pose_line(line, kClasses, k, 640, 480);
}
std::string pose_failure(const std::expected<PoseLine, std::string>& r) { return r ? "<accepted>" : r.error(); }

// Columns are counted before any value is read. A coordinate must be a number even when its
// visibility is 0, but its range matters only for labeled points. In the last case the box is
// unreadable too, yet the keypoint is reported, because a bad box does not refuse the line.
TEST(PoseLines, RefusalsInOrder) {
  struct Case {
    std::string line;
    std::uint32_t k;
    const char* message;
  };
  const Case cases[] = {
      {"0 .5 .5 .2 .2 .5 .5 2", 2, "expected 11 columns (class + box + 2 keypoints x,y,v), got 8"},
      {"x .5 .5 .2 .2 .5 .5 2", 1, R"(class id is not a valid integer: "x")"},
      {"4 .5 .5 .2 .2 .5 .5 2", 1, "class id 4 is not defined in data.yaml"},
      {"0 .5 .5 .2 .2 .7 1.3 1", 1, "labeled keypoint 1 must be finite and within 0..1"},
      {"0 .5 .5 .2 .2 abc .5 0", 1, R"(keypoint x is not a valid number: "abc")"},
      {"0 .5 .5 .2 .2 .5 y 0", 1, R"(keypoint y is not a valid number: "y")"},
      {"0 .5 .5 .2 .2 .5 .5 3", 1, "keypoint visibility must be 0, 1, or 2, got 3"},
      {"0 .5 .5 .2 .2 .5 .5 0.5", 1, "keypoint visibility must be 0, 1, or 2, got 0.5"},
      {"0 .5 .5 .2 .2 .5 .5 nan", 1, "keypoint visibility must be 0, 1, or 2, got NaN"},
      {"0 .5 .5 .2 .2 .5 .5 two", 1, R"(keypoint visibility is not 0/1/2: "two")"},
      {"0 .5 .5 .2 .2 .5 .5 2 .5 nan 1", 2, "labeled keypoint 2 must be finite and within 0..1"},
      {"0 a b c d .5 .5 2 .5 1.5 1", 2, "labeled keypoint 2 must be finite and within 0..1"},
  };
  for (const Case& c : cases) EXPECT_EQ(pose_failure(parse(c.line, c.k)), c.message) << c.line;
  // 5 + 3K does not wrap for the largest K.
  EXPECT_EQ(pose_failure(parse_pose_line("0 1 2 3 4", kClasses, 4294967295u, 1, 1)),
            "expected 12884901890 columns (class + box + 4294967295 keypoints "
            "x,y,v), got 5");
}

TEST(PoseLines, KeypointsAndVisibility) {
  auto line = parse("0 0.5 0.5 0.2 0.2 0.5 0.5 2");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->class_id, 0u);
  EXPECT_EQ(line->keypoints, (std::vector<Keypoint>{{0.5, 0.5, KeypointVisibility::Visible}}));
  EXPECT_EQ(line->box, PoseBoxLoad::valid({0.5, 0.5, 0.2, 0.2}));

  struct Case {
    const char* keypoint;
    Keypoint expected;
  };
  // Visibility is read as a number, so 2.0, +1, 2e0 and -0 are accepted. With 0 the position is
  // replaced by 0, 0, whatever it was, NaN included. The limits 0 and 1 themselves are valid
  // positions.
  const Case cases[] = {
      {"0.7 1.3 0", {0, 0, KeypointVisibility::NotLabeled}},
      {"nan -4 -0", {0, 0, KeypointVisibility::NotLabeled}},
      {"1 0 2", {1, 0, KeypointVisibility::Visible}},
      {"0 1 2.0", {0, 1, KeypointVisibility::Visible}},
      {"0.25 0.75 +1", {0.25, 0.75, KeypointVisibility::Occluded}},
      {"0.25 0.75 2e0", {0.25, 0.75, KeypointVisibility::Visible}},
  };
  for (const Case& c : cases) {
    auto r = parse(std::string("0 .5 .5 .2 .2 ") + c.keypoint);
    ASSERT_TRUE(r) << c.keypoint;
    EXPECT_EQ(r->keypoints.at(0), c.expected) << c.keypoint;
  }
  // With no keypoints expected, the class and the box alone make a complete line.
  auto none = parse_pose_line("0 .5 .5 .2 .2", kClasses, 0, 640, 480);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->keypoints.empty());
}

TEST(PoseLines, BadBoxKeepsTheKeypoints) {
  auto line = parse("0 0.5 0.5 abc 0.2 0.5 0.5 2");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->box, PoseBoxLoad::invalid("box coordinate is not a number"));
  EXPECT_EQ(line->keypoints.size(), 1u);
}

TEST(PoseBoxLoad, SnapsHalfAPixel) {
  // Half a pixel of 640 is 0.00078125. A width of 1.0015 sticks out by 0.00075 on each side and is
  // snapped; 1.002 sticks out by 0.001 and is refused.
  auto snapped = load_box({0.5, 0.5, 1.0015, 0.5}, 640, 480);
  EXPECT_EQ(snapped, PoseBoxLoad::snapped({0.5, 0.5, 1.0, 0.5}));
  EXPECT_EQ(load_box({0.5, 0.5, 1.002, 0.5}, 640, 480), PoseBoxLoad::invalid("box extends outside the image"));
  // The left edge is at -0.0005, about a third of a pixel. Only that edge moves: 0 to 0.0995 gives
  // centre 0.04975 and width 0.0995, and the vertical values stay as they were.
  auto left = load_box({0.0495, 0.5, 0.1, 0.5}, 640, 480);
  ASSERT_EQ(left.kind, Kind::Snapped);
  EXPECT_NEAR(left.box[0], 0.04975, 1e-12);
  EXPECT_NEAR(left.box[2], 0.0995, 1e-12);
  EXPECT_EQ(left.box[1], 0.5);
  EXPECT_EQ(load_box({0.5, 0.5, 0, 0.5}, 640, 480),
            PoseBoxLoad::invalid("box must have finite coordinates and positive width and height"));
  // With an image width of 0 there is no pixel size to derive a tolerance from, so an overhanging
  // box is refused, while one inside still loads.
  EXPECT_EQ(load_box({0.5, 0.5, 1.5, 0.5}, 0, 480), PoseBoxLoad::invalid("box extends outside the image"));
  EXPECT_EQ(load_box({0.5, 0.5, 0.2, 0.2}, 0, 480), PoseBoxLoad::valid({0.5, 0.5, 0.2, 0.2}));
  // Exactly half a pixel outside on a 2-pixel width still snaps.
  EXPECT_EQ(load_box({0.5, 0.5, 1.5, 0.5}, 2, 480), PoseBoxLoad::snapped({0.5, 0.5, 1.0, 0.5}));
}

}  // namespace
}  // namespace kestrova::formats::yolo::pose
