/*
 * Tests the undo and redo lists of an open project: what a step costs, how the byte budget trims
 * the lists, when a step still applies, and what step_history does to annotations and masks. Most
 * tests make edits through commands, which add steps to p.undo, and then move them back and forth
 * between the two lists. The project keeps a running total in p.history_bytes that has to agree
 * with the steps held, so tests that fill the lists by hand set the total by hand as well.
 */
#include "kestrova/editing/history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova/editing/testing/editing_fixture.hpp"
#include "kestrova/editing/undo_entry.hpp"

namespace kestrova::editing {
namespace {

using testing::quoted;
namespace g = domain::geometry;

// The length of an annotation's JSON text is the measure from which the expected step costs are
// built.
std::uint64_t json_length(const domain::Annotation& a) { return domain::annotation::to_json(a).size(); }

// The helpers step through the fixture's project p and report a wrong outcome as a test failure at
// once.
struct History : testing::EditingFixture {
  // If the step is refused, the test is marked as failed and a default result is returned, so the
  // error is not read as a value.
  ApplyResult undo() {
    auto r = step_history(p, Direction::Undo);
    EXPECT_TRUE(r) << (r ? "" : r.error().code);
    return r ? *r : ApplyResult{};
  }
  ApplyResult redo() {
    auto r = step_history(p, Direction::Redo);
    EXPECT_TRUE(r) << (r ? "" : r.error().code);
    return r ? *r : ApplyResult{};
  }
  // The reverse of undo and redo: success is the failure here. A step that does go through has
  // already changed p by the time the empty text is returned.
  std::string refusal(Direction d) {
    auto r = step_history(p, d);
    EXPECT_FALSE(r);
    return r ? "" : r.error().code;
  }
  // Recounts both lists from nothing, as a check on the running total in p.history_bytes.
  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (const auto& e : p.undo) sum += e.byte_size();
    for (const auto& e : p.redo) sum += e.byte_size();
    return sum;
  }
  UndoEntry create_step(const domain::Annotation& x) { return UndoEntry{UndoEntry::Create{x}}; }
};

TEST_F(History, CostsFollowTheJsonLengthsAndTheRecordedTiles) {
  EXPECT_EQ(create_step(box).byte_size(), json_length(box));
  domain::Annotation after = box;
  after.class_id = 2;
  // An update holds the annotation before and after the edit, so it costs both; a create or delete
  // holds one.
  EXPECT_EQ((UndoEntry{UndoEntry::Update{box, after}}).byte_size(), json_length(box) + json_length(after));
  EXPECT_EQ((UndoEntry{UndoEntry::Delete{box}}).byte_size(), json_length(box));

  UndoEntry::PaintMask paint{box, after, std::string(26, 'M'), {}, std::vector<g::Point>(10), 3, false};
  // One tile with recorded contents and one recorded as absent before the stroke.
  paint.tiles_before[{0, 0}] = image_engine::mask::Tile{};
  paint.tiles_before[{1, 0}] = std::nullopt;
  // 26 is the length of the mask id and 160 is 10 points of 16 bytes. The recorded tile costs 8 +
  // 4096, the absent one just 8.
  EXPECT_EQ((UndoEntry{paint}).byte_size(), json_length(box) + json_length(after) + 26 + 160 + (8 + 4096) + 8);
  // The mask id adds 3; the two offsets add nothing.
  EXPECT_EQ((UndoEntry{UndoEntry::TranslateMask{box, after, "abc", 5, -3}}).byte_size(),
            json_length(box) + json_length(after) + 3);
}

TEST_F(History, TheBudgetKeepsExactlyItsBytesAndTrimsTheOldestFirst) {
  // The same annotation in all three steps makes their costs equal, so one number serves for
  // whichever is dropped.
  p.undo = {create_step(box), create_step(box)};
  p.redo = {create_step(box)};
  const std::uint64_t one = p.undo[0].byte_size();
  // Pretend the rest of the history weighs the remainder.
  p.history_bytes = kHistoryBudgetBytes;
  trim_history_to_budget(p);
  // A total equal to the budget is still within it, so nothing goes.
  EXPECT_EQ(p.undo.size(), 2u);
  EXPECT_EQ(p.history_bytes, 268435456u);

  // One byte too many costs a whole step. The oldest undo step goes before any redo step, and its
  // cost brings the total back under the budget, which ends the trimming.
  p.history_bytes = kHistoryBudgetBytes + 1;
  trim_history_to_budget(p);
  EXPECT_EQ(p.undo.size(), 1u);
  EXPECT_EQ(p.redo.size(), 1u);
  EXPECT_EQ(p.history_bytes, kHistoryBudgetBytes + 1 - one);

  // With no undo step left the redo step that would be redone last goes.
  domain::Annotation other = box;
  // A new id lets the test tell which of the two redo steps was kept.
  other.id = domain::AnnotationId::generate();
  p.undo.clear();
  p.redo = {create_step(other), create_step(box)};
  p.history_bytes = kHistoryBudgetBytes + 1;
  trim_history_to_budget(p);
  ASSERT_EQ(p.redo.size(), 1u);
  EXPECT_EQ(p.redo[0].annotation_id(), box.id);

  // Nothing left to drop: stop.
  p.redo.clear();
  p.history_bytes = kHistoryBudgetBytes + 5;
  // Trimming has to end on empty lists even though the total is still 5 over, and it leaves the
  // total as it is.
  trim_history_to_budget(p);
  EXPECT_EQ(p.history_bytes, kHistoryBudgetBytes + 5);
}

TEST_F(History, AStepThatOverflowsTheBudgetAloneIsDroppedAndTheEditStands) {
  // Bytes held elsewhere in the budget: the new step is the oldest and only one, so it goes.
  p.history_bytes = kHistoryBudgetBytes;
  // The total is already at the limit, so adding this step's cost goes over it and the step is
  // trimmed at once. Its cost comes off again, which leaves the total where it was.
  auto r = apply(R"({"type":"updateClass","annotationId":)" + quoted(box.id) + R"(,"classId":2})");
  ASSERT_TRUE(r);
  // The result has to describe the lists as they are after trimming, or it would offer an undo
  // that does not exist.
  EXPECT_FALSE(r->can_undo);
  EXPECT_TRUE(p.undo.empty());
  EXPECT_EQ(p.history_bytes, kHistoryBudgetBytes);
  EXPECT_EQ(p.annotations_of(a.id)[0].class_id, 2u);
  EXPECT_TRUE(p.has_uncommitted_changes);
}

TEST_F(History, AppliesToLooksOnlyAtPresenceById) {
  // The same annotation under an id the project does not hold.
  domain::Annotation gone = box;
  gone.id = domain::AnnotationId::generate();
  domain::Annotation changed = box;
  // Revision and class differ from the stored annotation while the id is the same, so a check that
  // compared contents would give other answers below.
  changed.revision = 40;
  changed.class_id = 2;
  // The expected answers for both directions. Undoing a create needs the annotation to be there
  // and redoing it needs it gone; a delete is the other way round. The remaining kinds change an
  // annotation in place and need it present both ways.
  struct Case {
    UndoEntry entry;
    bool undo, redo;
  } cases[] = {
      {UndoEntry{UndoEntry::Create{gone}}, false, true},
      {UndoEntry{UndoEntry::Create{box}}, true, false},
      {UndoEntry{UndoEntry::Delete{box}}, false, true},
      {UndoEntry{UndoEntry::Delete{gone}}, true, false},
      {UndoEntry{UndoEntry::Update{gone, gone}}, false, false},
      {UndoEntry{UndoEntry::Update{box, changed}}, true, true},
      {UndoEntry{UndoEntry::PaintMask{gone, gone, "m", {}, {}, 1, false}}, false, false},
      {UndoEntry{UndoEntry::PaintMask{changed, changed, "m", {}, {}, 1, false}}, true, true},
      {UndoEntry{UndoEntry::TranslateMask{gone, gone, "m", 1, 1}}, false, false},
      {UndoEntry{UndoEntry::TranslateMask{changed, changed, "m", 1, 1}}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.entry.applies_to(p, true), c.undo) << c.entry.kind.index();
    EXPECT_EQ(c.entry.applies_to(p, false), c.redo) << c.entry.kind.index();
  }
  // An image without a list counts as not found.
  domain::Annotation elsewhere = box;
  // The id does exist, but under image a: the lookup goes by the image named in the step.
  elsewhere.image_id = c.id;
  EXPECT_FALSE((UndoEntry{UndoEntry::Update{elsewhere, elsewhere}}).applies_to(p, true));
}

TEST_F(History, UndoAndRedoOfCreateUpdateAndDelete) {
  EXPECT_EQ(refusal(Direction::Undo), "workspace.nothing_to_undo");
  const auto made = *ok(R"({"type":"create","imageId":)" + quoted(a.id) +
                        R"(,"classId":2,"geometry":{"type":"box","x":1,"y":1,"width":3,"height":3}})")
                         .annotation;
  // A fresh edit leaves nothing to redo.
  EXPECT_EQ(refusal(Direction::Redo), "workspace.nothing_to_redo");

  const auto undone = undo();
  // Undoing a create is reported like a deletion, by id and without an annotation.
  EXPECT_EQ(undone.deleted_annotation_id, made.id);
  EXPECT_FALSE(undone.annotation);
  EXPECT_FALSE(undone.can_undo);
  EXPECT_TRUE(undone.can_redo);
  EXPECT_EQ(find(made.id), nullptr);
  const auto redone = redo();
  // The annotation returns exactly as it was made, with its id and revision.
  EXPECT_EQ(redone.annotation, made);
  EXPECT_EQ(p.annotations_of(a.id).back(), made);

  const std::uint64_t image_revision = p.record(a.id)->revision;
  const auto updated = *ok(R"({"type":"updateClass","annotationId":)" + quoted(box.id) + R"(,"classId":2})").annotation;
  EXPECT_EQ(undo().annotation, box);
  EXPECT_EQ(*find(box.id), box);
  EXPECT_EQ(redo().annotation, updated);
  EXPECT_EQ(*find(box.id), updated);
  // The update, its undo and its redo each raise the image's revision by one. The annotation's own
  // revision does go back on undo, since the stored copy is put in place.
  EXPECT_EQ(p.record(a.id)->revision, image_revision + 3);

  // A deletion comes back last in its list.
  ok(R"({"type":"delete","annotationId":)" + quoted(box.id) + "}");
  // The list held box, then made. After the deletion and its undo it holds made, then box.
  const auto back = undo();
  EXPECT_EQ(back.annotation, updated);
  EXPECT_EQ(p.annotations_of(a.id).back().id, box.id);
  EXPECT_EQ(p.annotations_of(a.id).front().id, made.id);
  const auto again = redo();
  EXPECT_EQ(again.deleted_annotation_id, box.id);
  EXPECT_EQ(find(box.id), nullptr);
  EXPECT_EQ(p.history_bytes, total());
}

TEST_F(History, AnOutdatedStepIsDiscardedAndTheNextUndoReachesTheOneBelow) {
  // This step ends up below the create on image b, so it is the one the second undo should reach.
  ok(R"({"type":"updateClass","annotationId":)" + quoted(box.id) + R"(,"classId":2})");
  const auto made = *ok(R"({"type":"create","imageId":)" + quoted(b.id) +
                        R"(,"classId":0,"geometry":{"type":"box","x":1,"y":1,"width":3,"height":3}})")
                         .annotation;
  // The other side's version of image b, without the new box: its steps go with it.
  p.annotations_by_image[b.id].clear();
  // The list was changed directly, so the index from annotation ids to images has to be rebuilt to
  // match.
  editing::rebuild_index(p);
  auto r = step_history(p, Direction::Undo);
  ASSERT_FALSE(r);
  // The refused step is gone from the undo list, is not moved to the redo list, and its cost is
  // taken off the total.
  EXPECT_EQ(r.error().code, "workspace.history_outdated");
  EXPECT_EQ(r.error().message, "that change no longer applies, because the annotation has changed since");
  EXPECT_EQ(p.undo.size(), 1u);
  EXPECT_TRUE(p.redo.empty());
  EXPECT_EQ(p.history_bytes, total());
  EXPECT_EQ(undo().annotation, box);
  (void)made;
}

TEST_F(History, PaintStrokesAreUndoneTileForTileAndRedoneByStampingAgain) {
  const auto made = *ok(stroke(a.id, "[[10,10]]", 4)).annotation;
  const std::string id = quoted(made.id);
  const auto& mask = mask_of(made);
  // Kept as a number now, because the strokes that follow change this same mask.
  const std::uint64_t first = mask.pixel_count();
  // A stroke that starts new tiles, then one that erases pixels.
  ok(R"({"type":"paintMask","annotationId":)" + id + R"(,"points":[[200,200],[400,300]],"radius":8,"erase":false})");
  const auto painted = mask_of(made).pixel_count();
  // Erases inside the first dot, so undoing it must bring back pixels and not just remove some.
  ok(R"({"type":"paintMask","annotationId":)" + id + R"(,"points":[[10,10]],"radius":2,"erase":true})");
  ASSERT_LT(mask_of(made).pixel_count(), painted);

  // The strokes raised the revision to 1 and then 2; undoing the erasing one gives 1 again.
  EXPECT_EQ(undo().annotation->revision, 1u);
  EXPECT_EQ(mask_of(made).pixel_count(), painted);
  const auto back = undo();
  EXPECT_EQ(back.annotation, made);
  EXPECT_EQ(mask_of(made).pixel_count(), first);
  // The stroke's dot at (200, 200) lies in this tile, which did not exist before. Undo has to
  // remove it, not leave it behind empty.
  EXPECT_EQ(mask_of(made).tiles().find({3, 3}), nullptr);  // the started tiles are gone
  EXPECT_EQ(mask_of(made).tiles().size(), 1u);
  EXPECT_FALSE(back.painted_pixels);
  EXPECT_FALSE(back.mask_is_empty);

  EXPECT_EQ(redo().annotation->revision, 1u);
  // A paint step holds tiles from before the stroke but none from after it, so redo draws again
  // from the stored points and radius and must arrive at the same count.
  EXPECT_EQ(mask_of(made).pixel_count(), painted);
  redo();
  EXPECT_LT(mask_of(made).pixel_count(), painted);
}

TEST_F(History, AMoveIsUndoneByTheOppositeMoveUnderTheSameMaskId) {
  const auto made = *ok(stroke(a.id, "[[100,100]]", 3)).annotation;
  // Copied before the move, since the mask is shifted in place.
  const auto box0 = *mask_of(made).bounding_box();
  ok(R"({"type":"translateMask","annotationId":)" + quoted(made.id) + R"(,"dx":5,"dy":-3})");
  EXPECT_EQ(mask_of(made).bounding_box()->x0, box0.x0 + 5);
  EXPECT_EQ(undo().annotation, made);
  EXPECT_EQ(*mask_of(made).bounding_box(), box0);
  redo();
  EXPECT_EQ(mask_of(made).bounding_box()->y0, box0.y0 - 3);
  // The move and its undo work on one mask, so the annotation's reference to it must not change.
  EXPECT_EQ(find(made.id)->geometry.get_if<g::Mask>()->mask_ref.mask_id,
            made.geometry.get_if<g::Mask>()->mask_ref.mask_id);
}

TEST_F(History, UndoingAConversionFromAMaskBringsItsReferenceBack) {
  // After the conversion the annotation no longer names its mask. Undo restores the stored
  // annotation, reference included.
  const auto made = *ok(stroke(a.id, "[[100,100]]", 3)).annotation;
  ok(R"({"type":"convertGeometry","annotationId":)" + quoted(made.id) + R"(,"target":"box"})");
  EXPECT_EQ(undo().annotation, made);
  EXPECT_TRUE(find(made.id)->geometry.is<g::Mask>());
}

TEST_F(History, AStepWhoseMaskCannotBeReadStaysOnTheList) {
  const auto made = *ok(stroke(a.id, "[[100,100]]", 3)).annotation;
  ok(R"({"type":"paintMask","annotationId":)" + quoted(made.id) + R"(,"points":[[1,1]],"radius":3,"erase":false})");
  const std::string mask_id = made.geometry.get_if<g::Mask>()->mask_ref.mask_id;
  // Takes the mask out of memory, so the undo has to read it from the folder.
  p.mask_cache.erase(mask_id);
  // One byte short of the 4096 a tile takes, which makes the mask unreadable.
  test_support::write_bytes(OpenProject::mask_dir(p.root, mask_id) / "1_1.bin", std::string(4095, '\0'));
  const auto before = p.undo.size();
  auto r = step_history(p, Direction::Undo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "masks.unreadable");
  // Unlike an outdated step, this one still applies, so it is kept and can be tried again once the
  // files can be read.
  EXPECT_EQ(p.undo.size(), before);
  EXPECT_TRUE(p.redo.empty());
}

}  // namespace
}  // namespace kestrova::editing
