/*
 * Sends convertGeometry commands to the fixture's project and checks which source and target
 * shapes can be paired and what numbers come out. A test first makes its annotation with a create
 * command or a brush stroke, then converts it by id. The checks read the returned annotation or
 * error, and also the state a conversion leaves in the project: the newest undo step, the cached
 * masks and the set of changed masks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova/editing/testing/editing_fixture.hpp"

namespace kestrova::editing {
namespace {

using testing::quoted;
namespace g = domain::geometry;

// Both helpers build their commands as JSON text, so the shapes and targets below are pieces of
// JSON and are inserted as they stand.
struct Conversion : testing::EditingFixture {
  // Creates the shape on image a with class 0 and keeps just the id, which is all a later
  // conversion needs.
  domain::AnnotationId make(const std::string& geometry) {
    return ok(R"({"type":"create","imageId":)" + quoted(a.id) + R"(,"classId":0,"geometry":)" + geometry + "}")
        .annotation->id;
  }
  // The target goes in without added quotes: a plain name has to bring its own, as in "box" with
  // the quotes, while the polygon target is an object with a tolerance. The result is handed back
  // unopened so that a test can look at refusals too.
  std::expected<ApplyResult, domain::ErrorEnvelope> convert(const domain::AnnotationId& id, std::string_view target) {
    return apply(R"({"type":"convertGeometry","annotationId":)" + quoted(id) + R"(,"target":)" + std::string(target) +
                 "}");
  }
};

constexpr std::string_view kBox = R"({"type":"box","x":10,"y":20,"width":30,"height":40})";
constexpr std::string_view kObb = R"({"type":"orientedBox","cx":50,"cy":50,"width":20,"height":10,"angleDeg":30})";
constexpr std::string_view kPolygon = R"({"type":"polygon","rings":[[{"x":1,"y":1},{"x":9,"y":1},{"x":1,"y":9}]]})";
// The notLabeled point lies far from the other two, so a box that wrongly took it in would be easy
// to tell.
constexpr std::string_view kKeypoints =
    R"({"type":"keypoints","points":[{"x":3,"y":4,"visibility":"visible"},{"x":900,"y":900,"visibility":"notLabeled"},{"x":7,"y":9,"visibility":"occluded"}]})";

TEST_F(Conversion, EveryCellOfTheTable) {
  // Not JSON but a marker: the loop sees it and paints the source with a stroke instead of calling
  // make.
  const std::string mask_source = "mask";
  // These values are places in kGeometryIndex below, which turns them into the variant's own
  // indices.
  enum Kind : int { kB = 0, kO = 1, kP = 2, kM = 3 };
  const std::string unsupported = "annotations.unsupported_conversion";
  struct Cell {
    std::string source;
    std::string target;
    std::variant<int, std::string> outcome;  // geometry variant index, or the refusal's code
  } cells[] = {
      {std::string(kBox), R"("box")", unsupported},
      {std::string(kBox), R"({"polygon":{"tolerance":2}})", kP},
      {std::string(kBox), R"("obb")", kO},
      {std::string(kBox), R"("mask")", kM},
      {std::string(kObb), R"("box")", kB},
      {std::string(kObb), R"({"polygon":{"tolerance":2}})", kP},
      {std::string(kObb), R"("obb")", unsupported},
      {std::string(kObb), R"("mask")", kM},
      {std::string(kPolygon), R"("box")", kB},
      {std::string(kPolygon), R"({"polygon":{"tolerance":2}})", unsupported},
      {std::string(kPolygon), R"("obb")", kO},
      {std::string(kPolygon), R"("mask")", kM},
      {std::string(kKeypoints), R"("box")", kB},
      {std::string(kKeypoints), R"({"polygon":{"tolerance":2}})", unsupported},
      {std::string(kKeypoints), R"("obb")", unsupported},
      {std::string(kKeypoints), R"("mask")", unsupported},
      {mask_source, R"("box")", kB},
      {mask_source, R"({"polygon":{"tolerance":2}})", kP},
      {mask_source, R"("obb")", kO},
      {mask_source, R"("mask")", std::string("annotations.already_a_mask")},
  };
  constexpr int kGeometryIndex[] = {0, 1, 2, 3};  // Box, OrientedBox, Polygon, Mask in the variant
  for (const Cell& cell : cells) {
    const domain::AnnotationId id =
        cell.source == mask_source ? ok(stroke(a.id, "[[100,100],[104,102]]", 6)).annotation->id : make(cell.source);
    auto r = convert(id, cell.target);
    const std::string label = cell.source + " -> " + cell.target;
    // An int outcome means the conversion must succeed with that shape; a string means it must be
    // refused with that code.
    if (const int* kind = std::get_if<int>(&cell.outcome)) {
      // An assertion, because the lines after it read the annotation, which a refused conversion
      // does not have.
      ASSERT_TRUE(r) << label << ": " << r.error().code << " " << r.error().message;
      EXPECT_EQ(static_cast<int>(r->annotation->geometry.index()), kGeometryIndex[*kind]) << label;
      // Neither flag is raised by a conversion, even when its target is a mask.
      EXPECT_FALSE(r->painted_pixels);
      EXPECT_FALSE(r->mask_is_empty);
      // A conversion is recorded as one ordinary Update step, whatever the two shapes are.
      EXPECT_TRUE(std::holds_alternative<UndoEntry::Update>(p.undo.back().kind)) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().code, std::get<std::string>(cell.outcome)) << label;
    }
  }
}

TEST_F(Conversion, ShapesAreBuiltFromTheSourcesNumbers) {
  // The far corner is 10 + 30 = 40 and 20 + 40 = 60; the ring starts at the box's own x, y and
  // goes along the width first.
  const auto poly = convert(make(std::string(kBox)), R"({"polygon":{"tolerance":2}})");
  EXPECT_EQ(poly->annotation->geometry,
            domain::Geometry(g::Polygon{{{{10, 20}, {40, 20}, {40, 60}, {10, 60}}}}));
  // The centre is 10 + 30 / 2 = 25 and 20 + 40 / 2 = 40, with the size kept and the angle 0.
  const auto obb = convert(make(std::string(kBox)), R"("obb")");
  EXPECT_EQ(obb->annotation->geometry, domain::Geometry(g::OrientedBox{25, 40, 30, 40, 0}));
  // The points (3, 4) and (7, 9) span 4 by 5. The occluded point counts, the notLabeled one at
  // (900, 900) does not.
  const auto keypoint_box = convert(make(std::string(kKeypoints)), R"("box")");
  EXPECT_EQ(keypoint_box->annotation->geometry, domain::Geometry(g::Box{3, 4, 4, 5}));

  // The new mask takes the image's width, not the box's, and must be both cached and marked as
  // changed.
  const auto made = convert(make(std::string(kBox)), R"("mask")");
  const auto& m = *made->annotation->geometry.get_if<g::Mask>();
  EXPECT_EQ(m.width, 640u);
  EXPECT_EQ(m.mask_ref.revision, 0u);
  EXPECT_TRUE(p.dirty_masks.contains(m.mask_ref.mask_id));
  EXPECT_EQ(p.mask_cache.at(m.mask_ref.mask_id).pixel_count(), 30u * 40u);
  // The conversion raises the annotation's revision to 1, while the new mask's own revision starts
  // at 0.
  EXPECT_EQ(made->annotation->revision, 1u);
  EXPECT_EQ(made->annotation->class_id, 0u);
}

TEST_F(Conversion, DegenerateAndEmptyShapes) {
  // All three points have x = 5, so the extent is 0 wide and 9 - 1 = 8 high. Creating such a
  // polygon is allowed; turning it into a box is what fails, with these sizes in the message.
  const auto line = make(R"({"type":"polygon","rings":[[{"x":5,"y":1},{"x":5,"y":4},{"x":5,"y":9}]]})");
  auto box = convert(line, R"("box")");
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().code, "annotations.invalid_geometry");
  EXPECT_EQ(box.error().message, "invalid geometry: box width/height must be finite and > 0, got 0x8");
  // The same line is refused with another code here: there is no oriented box for it at all.
  EXPECT_EQ(convert(line, R"("obb")").error().code, "annotations.unsupported_conversion");

  // Without a labelled point there is nothing to put a box around.
  const auto unlabelled = make(R"({"type":"keypoints","points":[{"x":3,"y":4,"visibility":"notLabeled"}]})");
  EXPECT_EQ(convert(unlabelled, R"("box")").error().code, "annotations.unsupported_conversion");

  // Outside the image: an empty mask, still a conversion.
  const auto outside = convert(make(R"({"type":"box","x":1000,"y":1000,"width":5,"height":5})"), R"("mask")");
  ASSERT_TRUE(outside);
  EXPECT_EQ(mask_of(*outside->annotation).pixel_count(), 0u);
}

TEST_F(Conversion, TwoBlobsBecomeTwoRingsLargerFirst) {
  // The two points lie far apart, so this one stroke leaves two separate blobs of the same radius.
  const auto small_then_large = ok(stroke(a.id, "[[50,50],[300,300]]", 3));
  const auto id = small_then_large.annotation->id;
  // Enlarges the blob at (300, 300), the one further down the image, so that order by size differs
  // from order by position.
  ok(R"({"type":"paintMask","annotationId":)" + quoted(id) + R"(,"points":[[300,300]],"radius":12,"erase":false})");
  const auto r = convert(id, R"({"polygon":{"tolerance":1}})");
  ASSERT_TRUE(r);
  const auto& rings = r->annotation->geometry.get_if<g::Polygon>()->rings;
  ASSERT_EQ(rings.size(), 2u);
  EXPECT_GT(g::ring_area(rings[0]), g::ring_area(rings[1]));
  // Shows that the first ring is the blob at 300 and not the one at 50.
  EXPECT_GT(rings[0][0].x, 200);
  // The mask stays cached, no longer referred to.
  EXPECT_TRUE(p.mask_cache.contains(small_then_large.annotation->geometry.get_if<g::Mask>()->mask_ref.mask_id));
}

}  // namespace
}  // namespace kestrova::editing
