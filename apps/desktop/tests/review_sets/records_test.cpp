// The review-set request readers and the helpers the changing commands share.

#include "commands/review_sets/records.hpp"

#include <gtest/gtest.h>

namespace kestrova::desktop::commands::review_sets {
namespace {

using domain::ImageId;
using domain::ReviewSetId;

Json parse(std::string_view text) { return Json::parse(text); }

// A request may be an object or an array. In the array form the position gives the meaning, with
// the mode fourth and the revision fifth, so a sixth element is refused.
TEST(ReviewSetRecords, SplitRequestForms) {
  const struct {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"mode": "replace", "expectedRevision": 0})", true},
      {R"({"mode": {"extend": null}, "expectedRevision": 3})", true},
      {R"(["unreviewed", ["A"], [null], "replace", 1])", true},
      {R"({"expectedRevision": 0})", false},                                 // no mode
      {R"({"mode": "replace", "names": null, "expectedRevision": 0})", false},  // a default is not nullable
      {R"({"mode": {"replace": 1}, "expectedRevision": 0})", false},
      {R"({"mode": {"replace": null, "extend": null}, "expectedRevision": 0})", false},
      {R"({"mode": "replace", "expectedRevision": -1})", false},
      {R"({"mode": "replace", "expectedRevision": 1.5})", false},
      {R"({"mode": "replace", "assignees": ["usr_nope"], "expectedRevision": 0})", false},
      {R"(["unreviewed", [], [], "replace", 1, 2])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_split_request(parse(c.json)).has_value(), c.ok) << c.json;
  // The largest 64-bit unsigned value must survive exactly; passing through a signed integer or a
  // double would change or reject it.
  auto r = read_split_request(parse(R"({"mode": "extend", "expectedRevision": 18446744073709551615})"));
  ASSERT_TRUE(r);
  // Leaving names out gives an empty list, although an explicit null was refused above.
  EXPECT_TRUE(r->names.empty());
  EXPECT_TRUE(r->assignees.empty());
  EXPECT_EQ(r->mode, SplitMode::Extend);
  EXPECT_EQ(r->expected_revision, UINT64_MAX);
}

TEST(ReviewSetRecords, ImageActionsAndThreeStateRenames) {
  const struct {
    const char* json;
    // The index of the alternative expected in the parsed action: 0 keeps the status, 1 sets it, 2
    // moves the image to a set.
    int variant;  // -1: malformed
  } cases[] = {
      {R"("keepStatus")", 0},
      {R"({"keepStatus": null})", 0},
      {R"({"keepStatus": 1})", -1},
      {R"("setStatus")", -1},
      {R"({"setStatus": "approved"})", 1},
      {R"({"setStatus": "done"})", -1},
      {R"({"moveToSet": "rset_01J00000000000000000000001"})", 2},
      {R"({"moveToSet": "rset_01J00000000000000000000001", "setStatus": "approved"})", -1},
      {R"({"other": null})", -1},
  };
  for (const auto& c : cases) {
    auto a = read_image_action(parse(c.json));
    // A refused action has no index, so it is mapped to -1 to match the table.
    EXPECT_EQ(a ? static_cast<int>(a->index()) : -1, c.variant) << c.json;
  }
  // The members every rename here needs, without braces, so that each request below can add its
  // own before closing the object.
  const std::string id = R"("id": "rset_01J00000000000000000000001", "newName": "n", "expectedRevision": 1)";
  auto untouched = read_rename_request(parse("{" + id + "}"));
  auto cleared = read_rename_request(parse("{" + id + R"(, "newAssignee": null, "newAssigneeName": null})"));
  auto set = read_rename_request(parse("{" + id + R"(, "newAssignee": "usr_01J00000000000000000000001"})"));
  ASSERT_TRUE(untouched && cleared && set);
  // The outer optional says whether the key was sent and the inner one whether it held a value.
  // Absent therefore means leave the assignee alone, and null means clear it; merging the two
  // would make a plain rename drop the assignee.
  EXPECT_FALSE(untouched->new_assignee.has_value());
  ASSERT_TRUE(cleared->new_assignee.has_value());
  EXPECT_FALSE(cleared->new_assignee->has_value());
  EXPECT_FALSE(cleared->new_assignee_name->has_value());
  ASSERT_TRUE(set->new_assignee && *set->new_assignee);
}

TEST(ReviewSetRecords, DedupeKeepsFirstPlaces) {
  const ImageId a = ImageId::generate(), b = ImageId::generate(), c = ImageId::generate();
  // The later a and b are dropped and c moves up, giving a, b, c in the same vector.
  std::vector<ImageId> ids{a, b, a, c, b};
  dedupe_preserving_order(ids);
  EXPECT_EQ(ids, (std::vector<ImageId>{a, b, c}));
}

TEST(ReviewSetRecords, ShiftsListOnlyLosingSetsInOrder) {
  const ImageId i1 = ImageId::generate(), i2 = ImageId::generate(), i3 = ImageId::generate(),
                i4 = ImageId::generate();
  // Gives each set a fresh id, so the expected shifts have to refer to sets by their position in
  // the list.
  auto set = [](std::string name, std::vector<ImageId> images) {
    rs::ReviewSet s;
    s.id = ReviewSetId::generate();
    s.name = std::move(name);
    s.image_ids = std::move(images);
    return s;
  };
  const std::vector<rs::ReviewSet> sets{set("X", {i1}), set("Y", {i1, i2}), set("Empty", {}), set("Z", {i2, i3, i4})};
  // X is the target (it holds i1 already); Y gives both, Z one of three.
  const auto moved = membership_shifts(sets, {i1, i2, i1}, sets[0].id);
  // The repeated i1 counts once, so two images move. Y loses both of its images and is flagged as
  // emptied; Z loses only i2 and keeps i3 and i4. Empty loses nothing and is left out, as is the
  // target X.
  EXPECT_EQ(moved, (std::vector<MovedFromSet>{{sets[1].id, "Y", 2, true}, {sets[3].id, "Z", 1, false}}));
  // With no images to move there is nothing to list, even without a target set.
  EXPECT_TRUE(membership_shifts(sets, {}, std::nullopt).empty());
}

TEST(ReviewSetRecords, StoreErrorsKeepTheirCodeAndText) {
  const auto e = store_error(rs::ReviewSetError::DuplicateName{"Batch 1"});
  EXPECT_EQ(e.code, "reviewSets.duplicate_name");
  EXPECT_EQ(e.message, "there is already a review set called \"Batch 1\"");
  // Only the length of the correlation id is pinned, not its value.
  EXPECT_EQ(e.correlation_id.size(), 26U);
}

}  // namespace
}  // namespace kestrova::desktop::commands::review_sets
