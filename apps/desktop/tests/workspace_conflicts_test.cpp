/*
 * Checks how an image with two competing versions is listed, inspected and resolved, one version
 * being the user's in memory and the other committed to disk or held in a pending record. The
 * fixture writes one corpus to a scratch folder and opens a differing one as the project. A test
 * then marks an image conflicted, calls a command, and reads the outcome back from the shared
 * project state. The mark has to come first, because inspecting or resolving an unmarked image is
 * refused. A pending record, where present, takes the place of the disk version and brings its own
 * masks. One test sends the same commands through the dispatcher to check threading and answer
 * order.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/workspace/commit.hpp"
#include "kestrova/image_engine/mask.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands::workspace {
namespace {
namespace fs = std::filesystem;
namespace ws = project_store::workspace;
using domain::ImageId;
using domain::WorkflowStatus;
using editing::OpenProject;
using testing::box_on;
using testing::image;
using testing::mask_on;
using testing::ScratchDir;

// A project whose committed corpus holds "theirs" of a and b; memory holds mine of a, b and c.
class Conflicts : public ::testing::Test {
 protected:
  Conflicts() {
    theirs_a = a;
    theirs_a.revision = 9;
    theirs_a.workflow_status = WorkflowStatus::Approved;
    theirs_a.approved_at = platform::time::now();
    theirs_a.width = 800;
    theirs_a_box = box_on(a.id);
    // This is an EXPECT because the ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(ws::write_materialized(root.path(), {theirs_a, b}, {theirs_a_box}));
    mine_a_box = box_on(a.id);
    auto p = OpenProject::with_review_sets(root.path(), testing::project_file(), {a, b, c}, {mine_a_box},
                                           project_store::review_sets::ReviewSets::empty());
    *state->open_project.lock_recover() = std::move(p);
  }
  // The lock lasts only for this expression, so a test can go on to call a command that locks the
  // project itself. Code that already holds the lock must use its own reference instead of calling
  // this.
  OpenProject& project() { return **state->open_project.lock_recover(); }
  void conflict(const ImageId& id) { project().mark_conflicted(id); }
  // Success gives an empty string, so comparing with an error code also fails when the call
  // unexpectedly succeeds.
  std::string code_of(const std::expected<void, domain::ErrorEnvelope>& r) { return r ? "" : r.error().code; }

  // The folders are declared before the state because its initializer needs app_data's path.
  // Destruction runs in reverse, so the state goes before the folders.
  ScratchDir root, app_data;
  std::shared_ptr<state::AppState> state = desktop::testing::make_state(app_data.path());
  domain::ImageRecord a = image("a.jpg", 7), b = image("b.jpg", 4), c = image("c.jpg", 1);
  domain::ImageRecord theirs_a;
  domain::Annotation theirs_a_box, mine_a_box;
};

TEST_F(Conflicts, ListingFollowsCorpusOrder) {
  EXPECT_TRUE(list_conflicts(*state)->empty());
  // Marked c first and then a, so the expected order of a, c cannot come from the order of
  // marking.
  conflict(c.id);
  conflict(a.id);
  project().conflicted_images.insert(ImageId::generate());  // no record: not listed
  EXPECT_EQ(*list_conflicts(*state), (std::vector<ImageId>{a.id, c.id}));
}

TEST_F(Conflicts, DetailsShowBothVersions) {
  conflict(a.id);
  project().record(a.id)->workflow_status = WorkflowStatus::NeedsChanges;  // set after the mark
  auto d = get_conflict(*state, a.id);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->mine, std::vector<domain::Annotation>{mine_a_box});
  EXPECT_EQ(d->theirs, std::vector<domain::Annotation>{theirs_a_box});
  // Mine is read at the time of the call, so a status changed after the mark still shows.
  EXPECT_EQ(d->mine_workflow_status, WorkflowStatus::NeedsChanges);
  EXPECT_EQ(d->theirs_workflow_status, WorkflowStatus::Approved);
  EXPECT_EQ(d->width, 800u) << "the other version's size";
  EXPECT_FALSE(d->last_touched_by) << "no change event names the image";

  auto event = project_store::events::ChangeEvent::make(domain::UserId::generate(), domain::DeviceId::generate(),
                                                        std::string("Ada"), a.id, std::nullopt, "annotation.created",
                                                        std::nullopt, std::nullopt, 7, 8);
  ASSERT_TRUE(project_store::events::append_change_event_with_retention(root.path(), event, 0));
  // The same query found no name before the event was appended, so that empty answer must not be
  // kept and reused.
  EXPECT_EQ(get_conflict(*state, a.id)->last_touched_by, "Ada");
}

TEST_F(Conflicts, ThePendingRecordWinsOverTheDisk) {
  conflict(a.id);
  editing::PendingConflict pending;
  pending.image = a;
  pending.image.revision = 20;
  pending.image.workflow_status = WorkflowStatus::Skipped;
  // The disk still holds an Approved version with one box. Skipped and an empty annotation list
  // can therefore only come from the pending record, with nothing merged in from the disk.
  project().pending_conflicts[a.id] = pending;
  auto d = get_conflict(*state, a.id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->theirs_workflow_status, WorkflowStatus::Skipped);
  EXPECT_TRUE(d->theirs.empty());
}

TEST_F(Conflicts, InspectionErrors) {
  // The two versions of this image already differ, but the command goes by the mark and not by a
  // comparison.
  EXPECT_EQ(get_conflict(*state, a.id).error().code, "workspace.not_conflicted");
  conflict(c.id);  // not on disk
  EXPECT_EQ(get_conflict(*state, c.id).error().code, "workspace.not_found");
  EXPECT_EQ(get_conflict(*state, c.id).error().message, "image not found on disk");
  const ImageId ghost = ImageId::generate();
  project().conflicted_images.insert(ghost);
  EXPECT_EQ(get_conflict(*state, ghost).error().code, "workspace.not_found");
  // This step stays last because it takes the committed corpus away for any later lookup. An
  // unreadable corpus has its own code, distinct from an image that is missing from a readable
  // one.
  fs::remove_all(ws::workspace_folder(root.path()) / "generations");
  conflict(a.id);
  EXPECT_EQ(get_conflict(*state, a.id).error().code, "workspace.read_failed");
}

TEST_F(Conflicts, KeepingMineRaisesTheRevisionAboveBoth) {
  struct Case {
    std::uint64_t mine, theirs, expected;
  };
  // The kept version gets the larger revision plus one: 7 against 9 gives 10, and 12 against 9
  // gives 13. The base revision becomes theirs, 9 in both cases, and not the new number.
  for (const Case k : {Case{7, 9, 10}, Case{12, 9, 13}}) {
    // The mark is needed in each round because a successful resolution removes it.
    conflict(a.id);
    project().record(a.id)->revision = k.mine;
    // Set so that the check for an empty approval time below shows it being cleared.
    project().record(a.id)->approved_at = platform::time::now();
    theirs_a.revision = k.theirs;
    ASSERT_TRUE(ws::write_materialized(root.path(), {theirs_a, b}, {theirs_a_box}));
    ASSERT_TRUE(resolve_conflict(*state, a.id, true));
    const OpenProject& p = project();
    EXPECT_EQ(p.record(a.id)->revision, k.expected);
    EXPECT_EQ(p.record(a.id)->workflow_status, WorkflowStatus::Unreviewed);
    EXPECT_FALSE(p.record(a.id)->approved_at);
    EXPECT_EQ(p.base_revision(a.id), k.theirs);
    EXPECT_TRUE(p.dirty_images.contains(a.id));
    EXPECT_FALSE(p.conflicted_images.contains(a.id));
    EXPECT_TRUE(p.has_uncommitted_changes);
    EXPECT_EQ(p.annotations_of(a.id)[0], mine_a_box);
  }
  EXPECT_EQ(code_of(resolve_conflict(*state, a.id, true)), "workspace.not_conflicted") << "resolved once only";
}

TEST_F(Conflicts, TakingTheirsAdoptsTheCommittedVersionWhole) {
  conflict(a.id);
  // Marked dirty beforehand so that the check at the end shows the flag being removed. What was
  // taken already matches the disk, and its revision stays 9 instead of being raised.
  project().dirty_images.insert(a.id);
  ASSERT_TRUE(resolve_conflict(*state, a.id, false));
  const OpenProject& p = project();
  EXPECT_EQ(*p.record(a.id), theirs_a) << "status and approval time as they are";
  EXPECT_EQ(p.annotations_of(a.id)[0], theirs_a_box);
  EXPECT_EQ(p.base_revision(a.id), 9u);
  EXPECT_FALSE(p.dirty_images.contains(a.id));
}

// Sets up a conflict on a whose other version comes from a pending record with one mask
// annotation, while the disk version of the same image has a box.
class FromARecord : public Conflicts {
 protected:
  FromARecord() {
    conflict(a.id);
    pending.image = theirs_a;
    pending.annotations = {mask_on(a.id, "TheirMask")};
    pending.masks_complete = true;
    project().pending_conflicts[a.id] = pending;
    // Only the path is set here. A test that needs tiles has to write them into a subfolder named
    // after the mask id.
    masks = app_data.path() / "conflict-masks";
    project().conflict_masks_dir = masks;
  }
  editing::PendingConflict pending;
  fs::path masks;
};

TEST_F(FromARecord, TakingTheirsBringsItsMasks) {
  image_engine::mask::MaskTiles tiles(640, 480);
  // A single pixel is set, so the count of 1 below shows that the tiles were really loaded from
  // the folder.
  tiles.set(3, 3, image_engine::mask::MaskValue::Set);
  ASSERT_TRUE(image_engine::mask::write_tiles(tiles, masks / "TheirMask"));
  ASSERT_TRUE(resolve_conflict(*state, a.id, false));
  const OpenProject& p = project();
  EXPECT_EQ(p.mask_cache.at("TheirMask").pixel_count(), 1u);
  // Unlike a version taken from the disk, one taken from a pending record leaves both the image
  // and its mask dirty.
  EXPECT_TRUE(p.dirty_masks.contains("TheirMask"));
  EXPECT_TRUE(p.dirty_images.contains(a.id));
  EXPECT_FALSE(p.pending_conflicts.contains(a.id));
  EXPECT_EQ(p.resolved_revisions.at(a.id), 9u);
}

TEST_F(FromARecord, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    // Runs while the project lock is held, so a setup must work on the project it is given and not
    // call project(), which would ask for the lock again.
    std::function<void(OpenProject&)> setup;
    const char* code;
  };
  // The two mask id cases have no tile files at all, yet expect invalid_mask and not a read
  // failure. Ids differing only in letter case, "TheirMask" and "theirmask", count as a clash. Ids
  // also serve as folder names, and "../x" would lead out of the masks folder.
  const Case cases[] = {
      {"masks not fetched", [](OpenProject& p) { p.pending_conflicts.begin()->second.masks_complete = false; },
       "workspace.conflict_masks_missing"},
      {"no masks folder", [](OpenProject& p) { p.conflict_masks_dir.reset(); }, "workspace.conflict_masks_missing"},
      {"a mask id of another image in other case",
       [this](OpenProject& p) { p.annotations_by_image[b.id] = {mask_on(b.id, "theirmask")}; }, "workspace.invalid_mask"},
      {"a malformed mask id",
       [this](OpenProject& p) { p.pending_conflicts.begin()->second.annotations = {mask_on(a.id, "../x")}; },
       "workspace.invalid_mask"},
      {"a damaged tile",
       [this](OpenProject&) { testing::write_text(masks / "TheirMask" / "0_0.bin", "short"); }, "workspace.read_failed"},
  };
  for (const Case& c : cases) {
    // The lock is held for one round and released at its end. That is why the variant taking the
    // project directly is called here, and why project() works again after the loop.
    auto slot = state->open_project.lock_recover();
    OpenProject& p = **slot;
    const auto before_record = *p.record(a.id);
    c.setup(p);
    // Copied after the setup, which may itself change the pending record, so the comparison covers
    // only what the refused call did.
    const auto pending_before = p.pending_conflicts;
    DiskCorpusCache cache;
    auto refused = resolve_conflict_with(p, a.id, false, cache);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().code, c.code) << c.name;
    EXPECT_EQ(*p.record(a.id), before_record) << c.name;
    EXPECT_TRUE(p.conflicted_images.contains(a.id)) << c.name;
    EXPECT_EQ(p.pending_conflicts, pending_before) << c.name;
    // Back to the fixture's state for the next case.
    p.pending_conflicts[a.id] = pending;
    p.conflict_masks_dir = masks;
    p.annotations_by_image.erase(b.id);
    // Cases that wrote no tiles have no folder here, which remove_all accepts without an error.
    fs::remove_all(masks);
  }
  // Keeping mine needs no masks.
  project().pending_conflicts[a.id].masks_complete = false;
  EXPECT_TRUE(resolve_conflict(*state, a.id, true));
  // The pending record's revision, 9, is noted as resolved here too, just as when theirs is taken.
  EXPECT_EQ(project().resolved_revisions.at(a.id), 9u);
}

TEST_F(Conflicts, BulkResolutionSkipsWhatItCannotResolve) {
  conflict(a.id);
  conflict(b.id);
  conflict(c.id);  // not on disk: skipped
  platform::log::ScopedCapture capture(platform::log::Level::Debug);
  // Of the five ids, a and b are resolved, giving 2. The other three are skipped: c, the second a,
  // which is no longer conflicted by then, and the unknown id. A skip does not stop the ids after
  // it.
  auto count = resolve_conflicts(*state, {a.id, c.id, a.id, b.id, ImageId::generate()}, true);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  EXPECT_FALSE(project().conflicted_images.contains(a.id));
  EXPECT_FALSE(project().conflicted_images.contains(b.id));
  EXPECT_TRUE(project().conflicted_images.contains(c.id));
  std::size_t skipped = 0;
  for (const auto& e : capture.events()) skipped += e.message == kBulkSkipMessage;
  EXPECT_EQ(skipped, 3u);
  EXPECT_EQ(*resolve_conflicts(*state, {}, false), 0u);
}

// The other version may be the whole corpus read back from a shared folder: the commands leave
// the calling (UI) thread at once and answer in the order sent, each seeing what the ones before
// it did.
TEST_F(Conflicts, TheCommandsLeaveTheCallingThreadAndAnswerInOrder) {
  conflict(a.id);
  Dispatcher dispatcher(build_command_table(), std::make_shared<desktop::test::FakeApp>());
  dispatcher.manage(state);
  auto log = std::make_shared<desktop::test::AnswerLog>();
  std::vector<std::shared_ptr<desktop::test::LoggedAnswer>> calls;
  // Each answer is kept in calls so it can be read after the lock is released, while the shared
  // log records the labels in the order the answers arrive.
  auto send = [&](std::string label, std::string_view name, Json args) {
    calls.push_back(std::make_shared<desktop::test::LoggedAnswer>(label, log));
    dispatch_or_refuse(dispatcher, Call{std::string(name), std::move(args), calls.back()});
  };
  const std::string id = a.id.to_string();
  {
    // No body can run while the project is held elsewhere: one run on the calling thread would
    // never come back.
    auto held = state->open_project.lock_recover();
    // Sending from another thread lets this one keep the lock and time the calls. It reads calls
    // only after the future is ready, so the two threads do not use the vector at once.
    auto sent = std::async(std::launch::async, [&] {
      send("details", kGetConflict, {{"imageId", id}});
      // keepMine is left out, so this call is answered with an error and the image stays
      // conflicted for the next one.
      send("refused", kResolveConflict, {{"imageId", id}});
      send("resolved", kResolveConflict, {{"imageId", id}, {"keepMine", false}});
      send("details again", kGetConflict, {{"imageId", id}});
      send("listed", kListConflicts, Json::object());
      send("bulk", kResolveConflicts, {{"imageIds", {id}}, {"keepMine", true}});
    });
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a call waited for its body";
    // Gives a body that wrongly ran without the project time to answer before the log is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(log->snapshot().empty()) << "answered before the project was free";
  }
  EXPECT_EQ(calls[0]->answer.json()["ok"]["width"], 800) << "the other version, read from the disk";
  EXPECT_TRUE(calls[1]->answer.json().contains("error"));
  EXPECT_TRUE(calls[2]->answer.json()["ok"].is_null());
  // This error, the empty list and the bulk count of 0 all depend on the earlier resolve having
  // finished first.
  EXPECT_EQ(calls[3]->answer.json()["error"]["code"], "workspace.not_conflicted");
  EXPECT_EQ(calls[4]->answer.json()["ok"], Json::array());
  EXPECT_EQ(calls[5]->answer.json()["ok"], 0);
  EXPECT_EQ(log->snapshot(),
            (std::vector<std::string>{"details", "refused", "resolved", "details again", "listed", "bulk"}));
  // Theirs was adopted at 9. Had the later bulk call with keepMine also taken effect, the revision
  // would have been raised to 10.
  EXPECT_EQ(project().record(a.id)->revision, 9u);
}

TEST(ConflictsWithoutProject, AnswerNoProjectOpen) {
  ScratchDir app_data;
  auto state = desktop::testing::make_state(app_data.path());
  EXPECT_EQ(list_conflicts(*state).error().code, "workspace.no_project_open");
  EXPECT_EQ(get_conflict(*state, ImageId::generate()).error().code, "workspace.no_project_open");
  EXPECT_EQ(resolve_conflict(*state, ImageId::generate(), true).error().code, "workspace.no_project_open");
  // With a project open an empty list gives 0, so the missing project has to be noticed before the
  // list is looked at.
  EXPECT_EQ(resolve_conflicts(*state, {}, true).error().code, "workspace.no_project_open");
}

}  // namespace
}  // namespace kestrova::desktop::commands::workspace
