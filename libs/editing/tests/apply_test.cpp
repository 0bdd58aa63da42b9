/*
 * Runs JSON operations through the engine and checks the result, the project's state and the
 * recorded undo entry. The first part covers refusals, create, update, delete and mask geometry
 * given by the caller; the second covers painting, moving and converting masks. Positions in the
 * mask tests are chosen against the 640 x 480 canvas and its tiles of 64 x 64 pixels, so the
 * expected counts follow from the numbers. A refused operation must leave lists, history,
 * revisions and dirty marks as they were.
 */
#include "kestrova/editing/apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova/editing/testing/editing_fixture.hpp"

namespace kestrova::editing {
namespace {

using ::testing::StartsWith;
using testing::quoted;

struct Engine : testing::EditingFixture {
  // What a refusal must leave as it was.
  struct Snapshot {
    // A copy, because the view from `annotations_of` would follow later changes to the list.
    std::vector<domain::Annotation> a_list;
    std::size_t undo = 0, redo = 0;
    std::uint64_t bytes = 0, revision = 0;
    bool dirty = false, flag = false;
    // Defaulted, so a field added later is compared too.
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  // Looks at image `a` and at project-wide state; a change to the lists of `b` or `c` would not
  // show here.
  Snapshot snapshot() const {
    auto list = p.annotations_of(a.id);
    return {{list.begin(), list.end()}, p.undo.size(), p.redo.size(), p.history_bytes,
            p.record(a.id)->revision, p.dirty_images.contains(a.id), p.has_uncommitted_changes};
  }
};

TEST_F(Engine, ChecksComeInTheirOrderAndARefusalChangesNothing) {
  const std::string unknown_ann = quoted(domain::AnnotationId::generate());
  const std::string unknown_img = quoted(domain::ImageId::generate());
  const std::string geometry = R"("geometry":{"type":"box","x":1,"y":1,"width":2,"height":2})";
  // Several cases are wrong in two ways, which fixes the order of the checks. The first names both
  // an unknown class and an unknown image, and the class is reported. An empty stroke on an
  // unknown annotation is reported as not found. In the last case the discs, of radius 3, lie
  // wholly off the canvas around x = -10 and x = 700; a line drawn between them would cross it, so
  // the refusal also shows that points are not joined.
  struct Case {
    std::string op;
    std::string code;
    // Left empty, only the code is compared.
    std::string message = "";
  } cases[] = {
      {R"({"type":"create","imageId":)" + unknown_img + R"(,"classId":7,)" + geometry + "}", "annotations.unknown_class",
       "class 7 is not defined"},
      {R"({"type":"create","imageId":)" + unknown_img + R"(,"classId":2,)" + geometry + "}", "annotations.unknown_image",
       "image not found"},
      {R"({"type":"createMaskWithStroke","imageId":)" + unknown_img + R"(,"classId":4294967295,"points":[],"radius":1})",
       "annotations.unknown_class", "class 4294967295 is not defined"},
      {R"({"type":"createMaskWithStroke","imageId":)" + unknown_img + R"(,"classId":0,"points":[[1,1]],"radius":1})",
       "annotations.unknown_image"},
      {R"({"type":"updateClass","annotationId":)" + unknown_ann + R"(,"classId":1})", "annotations.unknown_class"},
      {R"({"type":"updateClass","annotationId":)" + unknown_ann + R"(,"classId":2})", "annotations.not_found",
       "annotation not found"},
      {R"({"type":"updateGeometry","annotationId":)" + unknown_ann + "," + geometry + "}", "annotations.not_found"},
      {R"({"type":"delete","annotationId":)" + unknown_ann + "}", "annotations.not_found"},
      {R"({"type":"paintMask","annotationId":)" + unknown_ann + R"(,"points":[],"radius":1,"erase":false})",
       "annotations.not_found"},
      {R"({"type":"convertGeometry","annotationId":)" + unknown_ann + R"(,"target":"mask"})", "annotations.not_found"},
      {R"({"type":"translateMask","annotationId":)" + unknown_ann + R"(,"dx":1,"dy":1})", "annotations.not_found"},
      {R"({"type":"paintMask","annotationId":)" + quoted(box.id) + R"(,"points":[[1,1]],"radius":1,"erase":false})",
       "annotations.not_a_mask", "annotation does not have mask geometry"},
      {R"({"type":"translateMask","annotationId":)" + quoted(box.id) + R"(,"dx":1,"dy":1})", "annotations.not_a_mask"},
      {stroke(a.id, "[]"), "annotations.stroke_painted_nothing",
       "that stroke did not cover any pixel, so no annotation was created"},
      {stroke(a.id, "[[-10,-10],[700,20]]", 3), "annotations.stroke_painted_nothing"},
  };
  const Snapshot before = snapshot();
  // The snapshot does not cover the mask cache, so its size is checked separately: a refused
  // stroke must leave no mask behind.
  const std::size_t masks = p.mask_cache.size();
  for (const Case& c : cases) {
    auto r = apply(c.op);
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error().code, c.code) << c.op;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.op;
    }
    EXPECT_EQ(r.error().correlation_id.size(), 26u);
  }
  // Compared once after all the cases, so a change made by any of them would show.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(p.mask_cache.size(), masks);
}

TEST_F(Engine, CreateStoresTheGeometryAsGivenAndStartsTheImagesList) {
  ASSERT_TRUE(p.annotations_of(b.id).empty());
  // The zero width and the negative height are deliberate: the box must be stored unchanged,
  // neither corrected nor refused.
  const auto r = ok(R"({"type":"create","imageId":)" + quoted(b.id) +
                    R"(,"classId":2,"geometry":{"type":"box","x":5,"y":6,"width":0,"height":-3}})");
  ASSERT_TRUE(r.annotation);
  const domain::Annotation& made = *r.annotation;
  EXPECT_EQ(made.geometry, domain::Geometry(domain::geometry::Box{5, 6, 0, -3}));
  EXPECT_EQ(made.image_id, b.id);
  EXPECT_EQ(made.class_id, 2u);
  EXPECT_EQ(made.created_by, user);
  EXPECT_EQ(made.updated_by, user);
  EXPECT_EQ(made.revision, 0u);
  EXPECT_EQ(made.source_format, domain::SourceFormat::Native);
  EXPECT_TRUE(made.attributes.empty());
  ASSERT_EQ(p.annotations_of(b.id).size(), 1u);
  EXPECT_EQ(p.annotations_of(b.id)[0], made);
  EXPECT_EQ(r.image_id, b.id);
  EXPECT_TRUE(r.can_undo);
  EXPECT_FALSE(r.can_redo);
  // The fixture gives `b` revision 5, and one edit raises it by one.
  EXPECT_EQ(p.record(b.id)->revision, 6u);
  EXPECT_TRUE(p.dirty_images.contains(b.id));
  EXPECT_TRUE(p.has_uncommitted_changes);
  // This is the only entry in the history, so the total must equal its size.
  EXPECT_EQ(p.history_bytes, p.undo.back().byte_size());
  // Found by id through the index afterwards.
  EXPECT_EQ(refused(R"({"type":"updateClass","annotationId":)" + quoted(made.id) + R"(,"classId":9})"),
            "annotations.unknown_class");
  // An unknown class is refused before the annotation is looked up, so it is this call that shows
  // the new annotation can be found.
  EXPECT_TRUE(ok(R"({"type":"updateClass","annotationId":)" + quoted(made.id) + R"(,"classId":0})").annotation);
}

TEST_F(Engine, UpdatesRaiseTheRevisionEvenWithoutAChangeAndClearRedo) {
  ok(R"({"type":"create","imageId":)" + quoted(a.id) +
     R"(,"classId":0,"geometry":{"type":"box","x":1,"y":1,"width":1,"height":1}})");
  // Moves the create to the redo stack, so there is something for the next edit to clear.
  ASSERT_TRUE(step_history(p, Direction::Undo));
  ASSERT_EQ(p.redo.size(), 1u);

  const auto r = ok(R"({"type":"updateClass","annotationId":)" + quoted(box.id) + R"(,"classId":0})");
  EXPECT_EQ(r.annotation->class_id, 0u);
  EXPECT_EQ(r.annotation->revision, box.revision + 1);
  EXPECT_EQ(r.annotation->updated_by, user);
  EXPECT_EQ(r.annotation->created_by, box.created_by);
  EXPECT_FALSE(r.can_redo);
  EXPECT_TRUE(p.redo.empty());
  ASSERT_EQ(p.undo.size(), 1u);
  // Clearing redo must also give back its bytes, or the total would still include the dropped
  // create.
  EXPECT_EQ(p.history_bytes, p.undo[0].byte_size());
  const auto* update = std::get_if<UndoEntry::Update>(&p.undo.back().kind);
  ASSERT_NE(update, nullptr);
  // `box` is the fixture's own copy, which edits to the project do not touch, so it still holds
  // the state before the update.
  EXPECT_EQ(update->before, box);
  EXPECT_EQ(update->after, *r.annotation);

  const auto g = ok(R"({"type":"updateGeometry","annotationId":)" + quoted(box.id) +
                    R"(,"geometry":{"type":"polygon","rings":[[{"x":0,"y":0},{"x":4,"y":0},{"x":0,"y":4}]]}})");
  EXPECT_TRUE(g.annotation->geometry.is<domain::geometry::Polygon>());
  // The second update of the same annotation: each one adds 1 to the starting revision.
  EXPECT_EQ(g.annotation->revision, box.revision + 2);
}

TEST_F(Engine, DeleteKeepsTheOthersInOrderAndAnswersOnlyTheId) {
  std::vector<domain::AnnotationId> ids{box.id};
  for (int i = 0; i < 3; ++i)
    ids.push_back(ok(R"({"type":"create","imageId":)" + quoted(a.id) +
                     R"(,"classId":0,"geometry":{"type":"box","x":1,"y":1,"width":1,"height":1}})")
                      .annotation->id);
  // Removes from the middle. Filling the gap with the last annotation would give 0, 3, 2 instead
  // of the 0, 2, 3 expected below.
  const auto r = ok(R"({"type":"delete","annotationId":)" + quoted(ids[1]) + "}");
  EXPECT_EQ(r.deleted_annotation_id, ids[1]);
  const auto json = platform::json::to_value(r);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // Fields that a delete does not set, such as the annotation, must be left out of the JSON
  // altogether; the order of the keys is checked too.
  EXPECT_EQ(keys, (std::vector<std::string>{"deletedAnnotationId", "imageId", "canUndo", "canRedo"}));
  std::vector<domain::AnnotationId> left;
  for (const auto& x : p.annotations_of(a.id)) left.push_back(x.id);
  EXPECT_EQ(left, (std::vector<domain::AnnotationId>{ids[0], ids[2], ids[3]}));
  EXPECT_EQ(refused(R"({"type":"delete","annotationId":)" + quoted(ids[1]) + "}"), "annotations.not_found");
  // Emptied lists stay.
  for (auto id : {ids[0], ids[2], ids[3]}) ok(R"({"type":"delete","annotationId":)" + quoted(id) + "}");
  // The image keeps its entry with an empty list, so code that looks the image up still finds it.
  EXPECT_TRUE(p.annotations_by_image.contains(a.id));
}

TEST_F(Engine, AGivenMaskGeometryMustNameAMaskOfItsOwnOnTheImageCanvas) {
  const domain::Annotation stroked =
      *ok(stroke(a.id, "[[100,100]]")).annotation;
  // This mask belongs to an annotation on `a`, while the creates below go to `b`: a mask id must
  // be unique across images.
  const std::string theirs = stroked.geometry.get_if<domain::geometry::Mask>()->mask_ref.mask_id;
  auto mask = [](std::string id, std::uint64_t w, std::uint64_t h) {
    return R"({"type":"mask","maskRef":{"maskId":")" + id + R"(","revision":0},"width":)" + std::to_string(w) +
           R"(,"height":)" + std::to_string(h) + "}";
  };
  auto create = [&](const std::string& geometry) {
    return R"({"type":"create","imageId":)" + quoted(b.id) + R"(,"classId":0,"geometry":)" + geometry + "}";
  };
  // The canvas must match the image exactly, so a single extra row, 640 x 481, is refused just
  // like an enormous size. The id also selects the folder of the mask's files, see `mask_dir` in
  // the last test, which is why a path such as `../escape` must not pass as an id.
  struct Case {
    std::string geometry;
    std::string message;
  } cases[] = {
      {mask("01J00000000000000000000001", 4294967295, 4294967295),
       "invalid geometry: mask canvas must be the image size 640x480, got 4294967295x4294967295"},
      {mask("01J00000000000000000000001", 640, 481), "invalid geometry: mask canvas must be the image size 640x480, got 640x481"},
      {mask(theirs, 640, 480), "invalid geometry: mask id '" + theirs + "' is already used by another annotation"},
      {mask("../escape", 640, 480), "invalid geometry: mask id must be ASCII letters, digits, '-' and '_', got '../escape'"},
      {mask("", 640, 480), "invalid geometry: mask id must be ASCII letters, digits, '-' and '_', got ''"},
  };
  for (const Case& c : cases) {
    auto r = apply(create(c.geometry));
    ASSERT_FALSE(r) << c.geometry;
    EXPECT_EQ(r.error().code, "annotations.invalid_geometry");
    EXPECT_EQ(r.error().message, c.message);
    // Replacing the geometry of an existing annotation has to follow the same rules as creating
    // one.
    auto u = apply(R"({"type":"updateGeometry","annotationId":)" + quoted(box.id) + R"(,"geometry":)" + c.geometry + "}");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().code, "annotations.invalid_geometry");
  }
  // A well-formed unused id on the canvas goes through, and may keep its own id.
  const auto made = ok(create(mask("Mine-1_a", 640, 480)));
  // The id is in use, but by the annotation being updated, so that does not count as a clash.
  ok(R"({"type":"updateGeometry","annotationId":)" + quoted(made.annotation->id) + R"(,"geometry":)" +
     mask("Mine-1_a", 640, 480) + "}");
  // Here the same id belongs to a different annotation, so it is refused.
  EXPECT_EQ(refused(R"({"type":"updateGeometry","annotationId":)" + quoted(stroked.id) + R"(,"geometry":)" +
                    mask("Mine-1_a", 640, 480) + "}"),
            "annotations.invalid_geometry");
  EXPECT_FALSE(p.mask_cache.contains("Mine-1_a"));  // stored as given, nothing loaded
}

// ---- masks --------------------------------------------------------------------------------------

TEST_F(Engine, AStrokeBelowHalfAPixelSetsThePixelUnderThePoint) {
  // The point falls in pixel (10, 10): coordinates are cut down to the pixel they lie in, as
  // rounding 10.6 would give row 11.
  const auto r = ok(stroke(a.id, "[[10.4,10.6]]", 0.2));
  EXPECT_EQ(r.painted_pixels, 1u);
  EXPECT_FALSE(r.mask_is_empty);
  const auto& m = *r.annotation->geometry.get_if<domain::geometry::Mask>();
  EXPECT_EQ(m.width, 640u);
  EXPECT_EQ(m.height, 480u);
  EXPECT_EQ(m.mask_ref.revision, 0u);
  EXPECT_EQ(m.mask_ref.mask_id.size(), 26u);
  const auto& tiles = p.mask_cache.at(m.mask_ref.mask_id);
  EXPECT_EQ(tiles.pixel_count(), 1u);
  // A tile holds one byte for each pixel, so pixel (10, 10) of tile (0, 0) is byte 10 * 64 + 10 =
  // 650.
  EXPECT_EQ((*tiles.tiles().find({0, 0}))[10 * 64 + 10], 255);
  EXPECT_TRUE(p.dirty_masks.contains(m.mask_ref.mask_id));
  // A stroke that makes a new annotation is recorded as a create and not as a paint, so undo
  // treats the annotation as a whole.
  EXPECT_TRUE(std::holds_alternative<UndoEntry::Create>(p.undo.back().kind));
}

TEST_F(Engine, TwoPointsFarApartAreTwoDiscs) {
  const auto one = ok(stroke(a.id, "[[100,100]]", 5));
  const auto two = ok(stroke(a.id, "[[100,100],[130,100]]", 5));
  // The centres are 30 apart and the radii add up to 10, so the discs cannot overlap and the count
  // is exactly double. A line between the points would add pixels.
  EXPECT_EQ(*two.painted_pixels, 2 * *one.painted_pixels);
  // Pixel (100, 100) lies in tile (1, 1), as 100 / 64 is 1 in whole numbers.
  EXPECT_FALSE(mask_of(*two.annotation).tiles().find({1, 1}) == nullptr);
}

TEST_F(Engine, PaintingRecordsEveryReachableTileAndCountsChangedPixels) {
  // The disc reaches x = 62, and the first tile ends at column 63.
  const auto made = ok(stroke(a.id, "[[60,10]]", 2));  // tile (0, 0) only
  const auto id = quoted(made.annotation->id);
  const std::uint64_t first = *made.painted_pixels;
  // Over the boundary of tiles (0, 0) and (1, 0): the disc at 60 is painted again.
  const auto r = ok(R"({"type":"paintMask","annotationId":)" + id + R"(,"points":[[62,10]],"radius":3,"erase":false})");
  const auto& entry = std::get<UndoEntry::PaintMask>(p.undo.back().kind);
  // The new disc reaches x = 65, past the boundary at 64, so the state of both tiles before the
  // stroke must be kept.
  ASSERT_EQ(entry.tiles_before.size(), 2u);
  EXPECT_TRUE(entry.tiles_before.at({0, 0}).has_value());
  // An empty value records that the tile did not exist, which undo has to tell apart from a tile
  // that was there.
  EXPECT_FALSE(entry.tiles_before.at({1, 0}).has_value());
  // Pixels already set by the first stroke are not counted again; only the growth of the mask is.
  EXPECT_EQ(*r.painted_pixels, mask_of(*r.annotation).pixel_count() - first);
  EXPECT_EQ(r.mask_is_empty, false);
  EXPECT_EQ(r.annotation->revision, 1u);
  EXPECT_EQ(r.annotation->geometry.get_if<domain::geometry::Mask>()->mask_ref.revision, 1u);

  // Erasing clear pixels: nothing changes, both revisions still move.
  const auto clear = ok(R"({"type":"paintMask","annotationId":)" + id + R"(,"points":[[300,300]],"radius":4,"erase":true})");
  // Unlike a first stroke that covers nothing, a paint that changes nothing is accepted and
  // recorded.
  EXPECT_EQ(clear.painted_pixels, 0u);
  EXPECT_EQ(clear.mask_is_empty, false);
  EXPECT_EQ(clear.annotation->revision, 2u);
  EXPECT_EQ(clear.annotation->geometry.get_if<domain::geometry::Mask>()->mask_ref.revision, 2u);

  // Erasing everything leaves an empty mask annotation, which converts to nothing.
  const std::uint64_t set_before = mask_of(*r.annotation).pixel_count();
  // Radius 20 around x = 61 spans 41 to 81 and takes in both discs. For an erase, the count is the
  // number of pixels cleared.
  const auto emptied = ok(R"({"type":"paintMask","annotationId":)" + id + R"(,"points":[[61,10]],"radius":20,"erase":true})");
  EXPECT_EQ(emptied.mask_is_empty, true);
  EXPECT_EQ(emptied.painted_pixels, set_before);
  // A mask without pixels does not delete its annotation; it can be painted again.
  ASSERT_NE(find(made.annotation->id), nullptr);
  auto converted = apply(R"({"type":"convertGeometry","annotationId":)" + id + R"(,"target":"box"})");
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().code, "annotations.empty_mask");
  EXPECT_EQ(converted.error().message, "this mask has no painted pixels yet — paint some before converting");
}

TEST_F(Engine, AHugeRadiusRecordsOnlyTheCanvasTiles) {
  const auto made = ok(stroke(a.id, "[[1,1]]", 1));
  // Such a radius fits no integer type, so the range of tiles has to be cut to the canvas before
  // it is turned into tile numbers.
  ok(R"({"type":"paintMask","annotationId":)" + quoted(made.annotation->id) +
     R"(,"points":[[1,1]],"radius":1e300,"erase":false})");
  const auto& entry = std::get<UndoEntry::PaintMask>(p.undo.back().kind);
  EXPECT_EQ(entry.tiles_before.size(), 10u * 8u);  // 640 / 64 by 480 / 64
  // 480 / 64 is 7.5, so the eighth row of tiles is half outside the image. The 80 tiles have room
  // for 327,680 pixels, but only the 307,200 on the canvas may be set.
  EXPECT_EQ(mask_of(*made.annotation).pixel_count(), 640u * 480u);
}

TEST_F(Engine, AMoveIsClampedToTheCanvasThenRefusedAtTheEdge) {
  // A blob whose rightmost pixel is column 629: 10 columns from the edge.
  const auto made = ok(stroke(a.id, "[[627.5,100.5]]", 2));
  // `x1` is one past the last column: 630 for column 629, which leaves 640 - 630 = 10 columns.
  ASSERT_EQ(mask_of(*made.annotation).bounding_box()->x1, 630);
  const std::string id = quoted(made.annotation->id);
  const auto moved = ok(R"({"type":"translateMask","annotationId":)" + id + R"(,"dx":100,"dy":0})");
  const auto& entry = std::get<UndoEntry::TranslateMask>(p.undo.back().kind);
  // The entry keeps the distance really moved, not the 100 asked for, since an undo by 100 would
  // overshoot the starting place.
  EXPECT_EQ(entry.dx, 10);
  EXPECT_EQ(entry.dy, 0);
  EXPECT_EQ(entry.mask_id, made.annotation->geometry.get_if<domain::geometry::Mask>()->mask_ref.mask_id);
  EXPECT_EQ(mask_of(*made.annotation).bounding_box()->x1, 640);
  EXPECT_EQ(moved.annotation->revision, 1u);
  EXPECT_EQ(moved.annotation->geometry.get_if<domain::geometry::Mask>()->mask_ref.revision, 1u);
  // With no room left, the first move is clamped to nothing. Asking for no movement at all ends in
  // the same refusal.
  for (const char* offset : {R"("dx":100,"dy":0)", R"("dx":0,"dy":0)"}) {
    auto r = apply(R"({"type":"translateMask","annotationId":)" + id + "," + offset + "}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "annotations.mask_at_edge");
    EXPECT_EQ(r.error().message, "the mask is already against the image edge in that direction");
  }
  // An empty mask moves by what was asked: nothing moves, the revisions do.
  ok(R"({"type":"paintMask","annotationId":)" + id + R"(,"points":[[630,100]],"radius":50,"erase":true})");
  // A mask without pixels has no bounds to clamp against, so the offset is recorded as given.
  const auto empty_move = ok(R"({"type":"translateMask","annotationId":)" + id + R"(,"dx":-7,"dy":3})");
  EXPECT_EQ(std::get<UndoEntry::TranslateMask>(p.undo.back().kind).dx, -7);
  EXPECT_EQ(std::get<UndoEntry::TranslateMask>(p.undo.back().kind).dy, 3);
  // The first move, the erase and this move make three revisions; the two refused moves in between
  // add none.
  EXPECT_EQ(empty_move.annotation->revision, 3u);
}

TEST_F(Engine, AnUnreadableMaskRefusesThePaint) {
  auto geometry = R"({"type":"mask","maskRef":{"maskId":"damaged","revision":0},"width":640,"height":480})";
  // Succeeds because creating stores only the reference and does not read the mask's files.
  const auto made = ok(R"({"type":"create","imageId":)" + quoted(b.id) + R"(,"classId":0,"geometry":)" +
                       std::string(geometry) + "}");
  // A full tile is 64 * 64 = 4096 bytes, so this file is one byte short. It is written before the
  // first paint, which is when the mask gets loaded.
  test_support::write_bytes(OpenProject::mask_dir(p.root, "damaged") / "0_0.bin", std::string(4095, 'x'));
  const auto before = p.undo.size();
  auto r = apply(R"({"type":"paintMask","annotationId":)" + quoted(made.annotation->id) +
                 R"(,"points":[[1,1]],"radius":1,"erase":false})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "masks.unreadable");
  // Only the beginning is compared, as the rest gives the particular cause.
  EXPECT_THAT(r.error().message, StartsWith("this mask's files are damaged or cannot be read: "));
  // The mask is loaded before anything is recorded, so a failed load must leave no undo entry.
  EXPECT_EQ(p.undo.size(), before);
}

}  // namespace
}  // namespace kestrova::editing
