/*
 * Commits a small dataset from simulated devices and checks both what reaches the disk and what
 * stays in memory. Each device has its own application state but opens the same root, so a commit
 * by one is a newer generation that the other has to merge; tests open both devices before either
 * commits to bring this about. Edits go through the project's lock and must mark the images they
 * change, and results are read back from the root. Later groups cover masks, commits that land
 * during another, a kill or I/O error at each counted file step, and the extra duties of local
 * copies. The fault hooks are shared by the whole process, so they are cleared after the commit
 * they surround.
 */
#include "commands/workspace/commit.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <algorithm>
#include <map>
#include <unistd.h>

#include "kestrova/image_engine/mask.hpp"
#include "kestrova/platform/fault_injection.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"
#include "support/outsized_id.hpp"

namespace kestrova::desktop::commands::workspace {
namespace {
namespace fs = std::filesystem;
namespace ws = project_store::workspace;
namespace fault = platform::fault::testing;
using domain::ImageId;
using image_engine::mask::MaskTiles;
using image_engine::mask::MaskValue;
using editing::OpenProject;
using testing::box_on;
using testing::image;
using testing::mask_on;
using testing::ScratchDir;

// One device: its own app-data folder and application state, opening the shared dataset root.
struct Device {
  // Declared before `state`, whose initializer uses its path; the folder is therefore also
  // destroyed after the state.
  ScratchDir app_data;
  std::shared_ptr<state::AppState> state = desktop::testing::make_state(app_data.path());

  // Loads the project the way a commit expects to find it: project file, records, and the id of
  // the generation they came from. A failed ASSERT only leaves this method, and the calling test
  // goes on.
  void open(const fs::path& root) {
    auto file = project_store::project::open_project(root);
    ASSERT_TRUE(file && *file);
    // Read before the records: if a commit landed in between, the project would hold newer records
    // under an older id, which leads to a merge, and not older records under a newer id.
    auto manifest = ws::read_generation_manifest(root);
    ASSERT_TRUE(manifest);
    auto corpus = ws::read_materialized(root);
    ASSERT_TRUE(corpus);
    // A root without a materialized corpus opens as a project with no images.
    ws::Corpus records = *corpus ? std::move(**corpus) : ws::Corpus{};
    OpenProject p = OpenProject::with_review_sets(root, **file, std::move(records.images),
                                                  std::move(records.annotations),
                                                  project_store::review_sets::ReviewSets::empty());
    // Without a manifest the id stays unset, and the first commit has to merge instead of taking
    // the fast path.
    if (*manifest) p.last_commit_generation = (*manifest)->generation_id;
    *state->open_project.lock_recover() = std::move(p);
  }
  // Runs `change` with the project's lock held, so `change` must not commit or lock this device
  // itself. It sets only the project-wide flag; marking the changed images is up to `change`.
  template <class F>
  void edit(F change) {
    auto open = state->open_project.lock_recover();
    change(**open);
    (*open)->has_uncommitted_changes = true;
  }
  // The lock is released before the caller uses the reference, so this suits checks on the test's
  // own thread, between commits.
  OpenProject& project() { return **state->open_project.lock_recover(); }
  // Returns the images in conflict. A failed commit also returns an empty list, but it has already
  // failed the test through EXPECT_TRUE.
  std::vector<ImageId> commit_ok() {
    auto done = commit(*state);
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
    return done ? done->conflicted_image_ids : std::vector<ImageId>{};
  }
};

// Changes one image the way an edit does.
void set_split(OpenProject& p, const ImageId& id, domain::DatasetSplit split) {
  // The image must exist in the project: the record is dereferenced without a check.
  p.record(id)->split = split;
  // Without this the commit would not see the image as changed by this device, and a merge could
  // replace it with the version on disk.
  p.touch_image(id);
  p.projection_dirty.insert(id);
}

// A root on disk with three images at revision 1, where x and y have one box each and z has none.
// It is written without any Device, so each test decides who opens it and when.
class Commit : public ::testing::Test {
 protected:
  Commit() {
    file = testing::project_file();
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions cannot be used in a
    // constructor.
    EXPECT_TRUE(project_store::project::write_project_file(root.path(), file));
    EXPECT_TRUE(ws::write_materialized(root.path(), {x, y, z}, {box_on(x.id), box_on(y.id)}));
  }
  // Reads the root again on each call. The two dereferences take the result and then the optional,
  // so a readable corpus must be there.
  ws::Corpus on_disk() const { return **ws::read_materialized(root.path()); }
  domain::ImageRecord disk_record(const ImageId& id) const {
    for (const auto& r : on_disk().images)
      if (r.id == id) return r;
    // The empty record returned after this failure lets the caller's comparisons run and fail as
    // well.
    ADD_FAILURE() << "no such image on disk";
    return {};
  }
  std::string manifest_generation() const { return (*ws::read_generation_manifest(root.path()))->generation_id; }

  ScratchDir root;
  project_store::project::ProjectFile file;
  domain::ImageRecord x = image("x.jpg", 1), y = image("y.jpg", 1), z = image("z.jpg", 1);
};

TEST_F(Commit, FastPathWritesTheCorpusAsItIsInMemory) {
  Device a;
  a.open(root.path());
  a.edit([&](OpenProject& p) { set_split(p, x.id, domain::DatasetSplit::Test); });
  EXPECT_TRUE(a.commit_ok().empty());
  EXPECT_EQ(disk_record(x.id).split, domain::DatasetSplit::Test);
  // The fixture starts images at revision 1, and one edit makes it 2.
  EXPECT_EQ(disk_record(x.id).revision, 2u);
  OpenProject& p = a.project();
  EXPECT_TRUE(p.dirty_images.empty());
  // The base is the revision this device last had in common with the disk. It must follow the
  // commit, or the next merge would take the device's own change for someone else's.
  EXPECT_EQ(p.base_revision(x.id), 2u);
  EXPECT_EQ(p.last_commit_generation, manifest_generation());
  EXPECT_FALSE(p.has_uncommitted_changes);
  EXPECT_EQ(p.commit_count, 1u);

  // No change at all still writes a generation.
  const std::string before = manifest_generation();
  EXPECT_TRUE(a.commit_ok().empty());
  EXPECT_NE(manifest_generation(), before);
  EXPECT_EQ(a.project().commit_count, 2u);
}

TEST_F(Commit, WithoutAGenerationIdTheMergeKeepsChangesAndLaterCommitsAreFast) {
  Device a;
  a.open(root.path());
  a.edit([&](OpenProject& p) {
    // Nobody else has committed, so the disk still matches y's base revision 1. The merge must
    // keep the change to 2 and report no conflict.
    p.last_commit_generation.reset();
    set_split(p, y.id, domain::DatasetSplit::Validation);
  });
  EXPECT_TRUE(a.commit_ok().empty());
  EXPECT_EQ(disk_record(y.id).split, domain::DatasetSplit::Validation);
  // The merge stores the id of the generation it wrote, which is what lets the next commit take
  // the fast path.
  EXPECT_EQ(a.project().last_commit_generation, manifest_generation());
  EXPECT_TRUE(a.project().projection_dirty.empty());
}

TEST_F(Commit, AnotherDevicesCommitIsMergedImageByImage) {
  Device a, b;
  a.open(root.path());
  b.open(root.path());
  b.edit([&](OpenProject& p) { set_split(p, y.id, domain::DatasetSplit::Train); });
  EXPECT_TRUE(b.commit_ok().empty());

  // x changed only here and y only on the other device. Each side has moved on from a different
  // base, so the merge needs no decision from the user.
  a.edit([&](OpenProject& p) { set_split(p, x.id, domain::DatasetSplit::Test); });
  EXPECT_TRUE(a.commit_ok().empty());
  EXPECT_EQ(disk_record(x.id).split, domain::DatasetSplit::Test);   // mine
  EXPECT_EQ(disk_record(y.id).split, domain::DatasetSplit::Train);  // theirs, taken silently
  EXPECT_EQ(a.project().record(y.id)->split, domain::DatasetSplit::Train);
  // The disk holds y at 2 while this device's base was 1 and y was untouched here, so the record
  // and its base move to 2. z was changed by nobody and stays at 1.
  EXPECT_EQ(a.project().base_revision(y.id), 2u);
  EXPECT_EQ(a.project().base_revision(z.id), 1u);
  EXPECT_EQ(a.project().last_commit_generation, manifest_generation());
}

TEST_F(Commit, ABothSidesChangeIsAConflictUntilResolved) {
  Device a, b;
  a.open(root.path());
  b.open(root.path());
  b.edit([&](OpenProject& p) { set_split(p, x.id, domain::DatasetSplit::Train); });
  b.commit_ok();
  const ws::Corpus theirs = on_disk();
  a.edit([&](OpenProject& p) {
    set_split(p, x.id, domain::DatasetSplit::Test);
    p.annotations_by_image[x.id].push_back(box_on(x.id));
  });

  // The second round shows that committing again does not settle a conflict: the base must not
  // advance to their revision, or the retry would overwrite their change.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(a.commit_ok(), std::vector<ImageId>{x.id}) << round;
    // The whole corpus is compared, so the box added to x in memory must not have reached the disk
    // either.
    EXPECT_EQ(on_disk(), theirs) << "the conflicted image is written as the other device left it";
    EXPECT_EQ(disk_record(x.id).split, domain::DatasetSplit::Train) << "the generation holds theirs";
    EXPECT_EQ(a.project().record(x.id)->split, domain::DatasetSplit::Test) << "memory keeps mine";
    EXPECT_EQ(a.project().record(x.id)->workflow_status, domain::WorkflowStatus::Conflict);
    EXPECT_TRUE(a.project().has_uncommitted_changes);
    // With the id unset, each later commit goes through the merge and meets the conflict again,
    // until it is resolved.
    EXPECT_FALSE(a.project().last_commit_generation);
    EXPECT_TRUE(has_commit_conflicts(a.project()));
  }
  // Passing true keeps this device's version, as the split found on disk after the next commit
  // shows.
  ASSERT_TRUE(resolve_conflict(*a.state, x.id, true));
  EXPECT_TRUE(a.commit_ok().empty());
  EXPECT_EQ(disk_record(x.id).split, domain::DatasetSplit::Test);
  EXPECT_EQ(disk_record(x.id).workflow_status, domain::WorkflowStatus::Unreviewed);
  EXPECT_EQ(disk_record(x.id).revision, 3u);  // one above the larger of both sides' 2
  EXPECT_FALSE(a.project().has_uncommitted_changes);
}

TEST_F(Commit, NewImagesFromAnotherDeviceArriveWithItsProjectFile) {
  Device a, b;
  a.open(root.path());
  b.open(root.path());
  const domain::ImageRecord w = image("w.jpg", 1);
  b.edit([&](OpenProject& p) {
    // The position is the size before the push, so this line has to come before the record is
    // appended: with three images, w gets index 3.
    p.image_positions.insert(w.id, p.image_records.size());
    p.image_records.push_back(w);
    p.annotations_by_image[w.id] = {box_on(w.id)};
    p.dirty_images.insert(w.id);
  });
  b.commit_ok();
  // Written straight to the root and not through b's project, so a's commit must read the project
  // file again to learn the new class name.
  project_store::project::ProjectFile renamed = file;
  renamed.classes[0].name = "feline";
  ASSERT_TRUE(project_store::project::write_project_file(root.path(), renamed));

  EXPECT_TRUE(a.commit_ok().empty());
  OpenProject& p = a.project();
  ASSERT_EQ(p.image_records.size(), 4u);
  EXPECT_EQ(p.image_records.back(), w);
  EXPECT_EQ(p.position_of(w.id), 3u);
  EXPECT_EQ(p.annotations_of(w.id).size(), 1u);
  EXPECT_EQ(p.project.classes[0].name, "feline");
}

// Another device's generation may list an image's annotations apart, name an image twice (the
// later record counts) and annotate an image it does not list: each image's annotations are taken
// whole, in their order, and written together.
TEST_F(Commit, TheirAnnotationsAreTakenWholeWhereverTheirGenerationListsThem) {
  for (const bool named_twice : {false, true}) {
    SCOPED_TRACE(named_twice ? "y named twice" : "y named once");
    // Each round builds its own root, since the first round's commit would otherwise change what
    // the second one starts from.
    ScratchDir dir;
    ASSERT_TRUE(project_store::project::write_project_file(dir.path(), file));
    ASSERT_TRUE(ws::write_materialized(dir.path(), {x, y, z}, {box_on(x.id), box_on(y.id)}));
    Device a;
    a.open(dir.path());
    // Copied before the commit, so the expected value does not depend on what the merge does to
    // the project's own lists.
    const std::vector<domain::Annotation> mine_x(a.project().annotations_of(x.id).begin(),
                                                 a.project().annotations_of(x.id).end());

    domain::ImageRecord their_y = y;
    their_y.revision = 2;
    their_y.split = domain::DatasetSplit::Train;
    domain::ImageRecord again = their_y;
    again.relative_path = "y-again.jpg";
    again.revision = 3;
    std::vector<domain::ImageRecord> their_images = {x, their_y, z};
    if (named_twice) their_images.push_back(again);
    const domain::Annotation y1 = box_on(y.id), y2 = box_on(y.id), z1 = box_on(z.id);
    // y's two boxes are separated by one for x and one for an image that is not listed. A reader
    // that took only adjacent annotations would lose y2.
    ASSERT_TRUE(
        ws::write_materialized(dir.path(), their_images, {y1, box_on(x.id), box_on(ImageId::generate()), y2, z1}));
    a.edit([&](OpenProject& p) { set_split(p, x.id, domain::DatasetSplit::Test); });
    EXPECT_TRUE(a.commit_ok().empty());

    // Named twice, y appears at revision 2 and then at revision 3 as "y-again.jpg"; the later
    // record wins.
    const domain::ImageRecord& expected_y = named_twice ? again : their_y;
    OpenProject& p = a.project();
    EXPECT_EQ(*p.record(y.id), expected_y);
    EXPECT_EQ(std::vector<domain::Annotation>(p.annotations_of(y.id).begin(), p.annotations_of(y.id).end()),
              (std::vector<domain::Annotation>{y1, y2}));
    EXPECT_EQ(p.base_revision(y.id), expected_y.revision);
    const ws::Corpus disk = **ws::read_materialized(dir.path());
    // Four records listed with y named twice still make three images, with y in its first place.
    ASSERT_EQ(disk.images.size(), 3u);
    EXPECT_EQ(disk.images[0], *p.record(x.id));
    EXPECT_EQ(disk.images[1], expected_y);
    EXPECT_EQ(p.annotations_of(z.id).size(), 1u);
    // The written order follows the images: x's boxes from this device's memory, then y1 and y2
    // side by side, then z1. The box for the unlisted image is not written.
    std::vector<domain::Annotation> written = mine_x;
    written.insert(written.end(), {y1, y2, z1});
    EXPECT_EQ(disk.annotations, written);
  }
}

TEST_F(Commit, ARunningSyncTouchesNoFile) {
  Device a;
  a.open(root.path());
  a.edit([&](OpenProject& p) { set_split(p, x.id, domain::DatasetSplit::Test); });
  // Takes the project's slot as a running sync would, so the commit has to refuse.
  ASSERT_TRUE(a.state->sync_slots.claim(file.project_id.to_string()));
  const std::string before = manifest_generation();
  // Counts the entries of the folder. The manifest alone would not reveal a generation that was
  // written and then never made current.
  const auto generations = std::distance(fs::directory_iterator(ws::workspace_folder(root.path()) / "generations"), {});
  auto refused = commit(*a.state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "sync.in_progress");
  EXPECT_EQ(manifest_generation(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(ws::workspace_folder(root.path()) / "generations"), {}), generations);
  EXPECT_EQ(a.project().dirty_images.size(), 1u);
}

TEST_F(Commit, AMegabyteIdInAnotherDevicesCommitFailsWithAShortAnswer) {
  Device a;
  a.open(root.path());
  // Done after `a` has opened the root, so the oversized id is first met by the merge inside
  // commit() and not by open().
  ASSERT_TRUE(desktop::test::commit_outsized_image_id(root.path(), desktop::test::outsized_image_id()));
  const std::string theirs = manifest_generation();
  a.edit([&](OpenProject& p) { set_split(p, x.id, domain::DatasetSplit::Test); });
  auto refused = commit(*a.state);
  ASSERT_FALSE(refused);
  desktop::test::expect_quoted_short(refused.error().code + ": " + refused.error().message);
  // The other device's generation is still the current one, so the refusal came before anything
  // replaced it.
  EXPECT_EQ(manifest_generation(), theirs);
  EXPECT_TRUE(a.project().has_uncommitted_changes);
}

TEST_F(Commit, NoProjectOpen) {
  Device a;
  auto refused = commit(*a.state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "workspace.no_project_open");
  EXPECT_EQ(refused.error().message, "no project is open");
}

// ---- masks ----------------------------------------------------------------------------------

// Equal set pixels: the same non-empty tiles with the same bytes.
bool same_pixels(const MaskTiles& a, const MaskTiles& b) {
  // Looks one way only: every tile of `m` with a set pixel must be in `other` with equal bytes. It
  // is called both ways round, since a tile held only by the second mask would otherwise go
  // unnoticed.
  const auto covered = [](const MaskTiles& m, const MaskTiles& other) {
    for (std::size_t i = 0; i < m.tiles().size(); ++i) {
      const auto& tile = m.tiles().tile(i);
      // A tile of zeros means the same as no tile, so it need not exist on the other side.
      if (std::all_of(tile.begin(), tile.end(), [](auto v) { return v == 0; })) continue;
      const auto* found = other.tiles().find(m.tiles().key(i));
      if (found == nullptr || *found != tile) return false;
    }
    return true;
  };
  return covered(a, b) && covered(b, a);
}

// A blank mask with one short run in row y0, starting at x0. Note that fill_row() takes the row
// first, while this function takes x0 first.
MaskTiles painted(std::uint32_t w, std::uint32_t h, std::int64_t x0, std::int64_t y0) {
  MaskTiles m(w, h);
  m.fill_row(y0, x0, x0 + 10, MaskValue::Set);
  return m;
}

TEST_F(Commit, AnErasedMaskLeavesAnEmptyFolderAndConflictedMasksStayUnwritten) {
  Device a, b;
  a.open(root.path());
  b.open(root.path());
  // b changes y elsewhere; a paints masks on x (clean on disk) and on y (now a conflict).
  b.edit([&](OpenProject& p) { set_split(p, y.id, domain::DatasetSplit::Train); });
  b.commit_ok();
  // y was at revision 1 when `a` opened it and is now at 2 on disk, so touching it here makes a
  // conflict. x is unchanged on disk, so its mask can be written in the same commit.
  a.edit([&](OpenProject& p) {
    p.annotations_by_image[x.id].push_back(mask_on(x.id, "mx"));
    p.annotations_by_image[y.id].push_back(mask_on(y.id, "my"));
    p.insert_mask("mx", painted(640, 480, 5, 5));
    p.insert_mask("my", painted(640, 480, 5, 5));
    p.touch_image(x.id);
    p.touch_image(y.id);
  });
  EXPECT_EQ(a.commit_ok(), std::vector<ImageId>{y.id});
  const fs::path mx = OpenProject::mask_dir(root.path(), "mx");
  // The run painted at (5, 5) lies in the first tile, hence this file name.
  EXPECT_TRUE(fs::exists(mx / "0_0.bin"));
  EXPECT_FALSE(fs::exists(OpenProject::mask_dir(root.path(), "my")));
  EXPECT_TRUE(a.project().dirty_masks.contains("my")) << "kept for the commit after resolution";

  // Replaces the mask with one that has no tiles. The tile file from the first commit must be
  // deleted, or the erased pixels would come back on the next load.
  a.edit([&](OpenProject& p) { p.insert_mask("mx", MaskTiles(640, 480)); });
  // y is still in conflict, so the returned list is not expected to be empty and is not checked.
  a.commit_ok();
  EXPECT_TRUE(fs::is_directory(mx));
  EXPECT_TRUE(fs::is_empty(mx));
}

TEST_F(Commit, APlantedLinkChangesNothingOutside) {
  ScratchDir outside;
  fs::create_directories(ws::workspace_folder(root.path()));
  // The masks folder leads out of the dataset; a commit that followed the link would create tile
  // files in `outside`.
  fs::create_directory_symlink(outside.path(), ws::workspace_folder(root.path()) / "masks");
  Device a;
  a.open(root.path());
  const std::string before = manifest_generation();
  a.edit([&](OpenProject& p) {
    p.annotations_by_image[x.id].push_back(mask_on(x.id, "mx"));
    p.insert_mask("mx", painted(640, 480, 0, 0));
  });
  auto refused = commit(*a.state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "workspace.commit_failed");
  EXPECT_NE(refused.error().message.find("symbolic link"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(manifest_generation(), before) << "a mask failure commits nothing";
}

// ---- commits racing each other ----------------------------------------------------------------

TEST_F(Commit, ACommitLandingJustBeforeTheRenameIsMergedNotOverwritten) {
  Device a, b;
  a.open(root.path());
  b.open(root.path());
  a.edit([&](OpenProject& p) { set_split(p, x.id, domain::DatasetSplit::Test); });
  bool landed = false;
  // b's commit happens once a's manifest is complete, just before a renames it.
  fault::observe([&] {
    // b's own commit also passes through file steps and can call this observer again.
    if (landed) return;
    // The temporary manifest shows how far a's commit has got: a non-empty file with this prefix
    // has been written but not yet renamed.
    for (const auto& entry : fs::directory_iterator(ws::workspace_folder(root.path())))
      if (entry.path().filename().string().starts_with(".manifest.json.") && fs::file_size(entry.path()) > 0) {
        // Set before b commits, so the nested calls return at once instead of committing without
        // end.
        landed = true;
        b.edit([&](OpenProject& p) { set_split(p, y.id, domain::DatasetSplit::Train); });
        b.commit_ok();
        return;
      }
  });
  fault::arm(fault::Action::Count);
  const auto conflicts = a.commit_ok();
  fault::disarm();
  // The observer holds references to locals of this test, so it is removed before the first ASSERT
  // that could return early.
  fault::observe({});
  ASSERT_TRUE(landed);
  EXPECT_TRUE(conflicts.empty());
  EXPECT_EQ(disk_record(x.id).split, domain::DatasetSplit::Test);
  EXPECT_EQ(disk_record(y.id).split, domain::DatasetSplit::Train);
}

TEST_F(Commit, EndlessConcurrentCommitsGiveUpWithAClearError) {
  Device a, b;
  a.open(root.path());
  b.open(root.path());
  a.edit([&](OpenProject& p) { set_split(p, x.id, domain::DatasetSplit::Test); });
  // True while b commits, so that steps of b's commit do not start another one.
  bool inside = false;
  std::string last_seen;
  fault::observe([&] {
    if (inside) return;
    for (const auto& entry : fs::directory_iterator(ws::workspace_folder(root.path()))) {
      const std::string name = entry.path().filename().string();
      // Each attempt by `a` uses a new temporary name. Remembering the last one gives one commit
      // by b per attempt, although the observer sees the same file at several steps.
      if (name.starts_with(".manifest.json.") && fs::file_size(entry.path()) > 0 && name != last_seen) {
        last_seen = name;
        inside = true;
        // b has changed nothing, but a commit without changes still writes a new generation, and
        // that is enough to overtake `a` each time.
        b.commit_ok();
        inside = false;
        return;
      }
    }
  });
  fault::arm(fault::Action::Count);
  auto failed = commit(*a.state);
  fault::disarm();
  fault::observe({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "workspace.commit_failed");
  EXPECT_EQ(failed.error().message, "another device committed at the same time; commit again");
  // Giving up must leave x marked as changed, or the next commit would have nothing of it to
  // write.
  EXPECT_TRUE(a.project().dirty_images.contains(x.id));
  EXPECT_TRUE(a.commit_ok().empty()) << "the next commit goes through";
  EXPECT_EQ(disk_record(x.id).split, domain::DatasetSplit::Test);
}

// ---- failures at every file step ------------------------------------------------------------

// The edit every crash test makes: paint an existing mask, make a new one, change records.
void crash_test_edit(OpenProject& p, const ImageId& x, const ImageId& y) {
  // The child and expected_masks() both run this edit and their pixels are compared, so it has to
  // paint the same pixels each time.
  auto mask = p.mask_for_edit("m1", 640, 480);
  ASSERT_TRUE(mask);
  mask->get().fill_row(100, 0, 300, MaskValue::Set);
  p.annotations_by_image[y].push_back(mask_on(y, "m2"));
  p.insert_mask("m2", painted(640, 480, 70, 70));
  set_split(p, x, domain::DatasetSplit::Test);
}

// Keeps an untouched copy of the dataset so that every step starts from the same state. A test
// counts the file steps of one commit, then repeats the commit with a fault at each step in turn.
class CommitAtEveryStep : public Commit {
 protected:
  CommitAtEveryStep() {
    // A mask already committed, so the edit can paint it.
    auto corpus = on_disk();
    corpus.annotations.push_back(mask_on(x.id, "m1"));
    EXPECT_TRUE(ws::write_materialized(root.path(), corpus.images, corpus.annotations));
    EXPECT_TRUE(image_engine::mask::write_tiles(painted(640, 480, 0, 0), OpenProject::mask_dir(root.path(), "m1")));
    // Read after the corpus is rewritten with m1, since that write makes a new generation.
    base_generation = manifest_generation();
    // Copied last, so that the copy holds the mask's tiles and the generation named in
    // base_generation.
    fs::copy(root.path(), pristine.path(), fs::copy_options::recursive);
  }
  void reset_dataset() {
    // Removed entirely and not copied over, so temporary files and half-written generations of the
    // last step do not carry into the next.
    fs::remove_all(root.path());
    fs::create_directories(root.path());
    fs::copy(pristine.path(), root.path(), fs::copy_options::recursive);
  }
  // Runs the edit and the commit in a child process, armed to act at `step`.
  int run_child(fault::Action action, std::uint64_t step, const fs::path& report) {
    // The fork confines the kill to the child. The raw wait status is returned, so callers can
    // tell a signal from a normal exit.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child is killed or ends without unwinding: its scratch folder goes with the test's.
      ::setenv("TMPDIR", reports.path().c_str(), 1);
      Device d;
      d.open(root.path());
      d.edit([&](OpenProject& p) { crash_test_edit(p, x.id, y.id); });
      // Armed after opening and editing, so step numbers count the commit's own file steps only.
      fault::arm(action, step);
      auto done = commit(*d.state);
      const std::uint64_t seen = fault::steps_seen();
      fault::disarm();
      // Writes the count and the outcome, such as "57 ok". A killed child does not get this far.
      testing::write_text(report, std::to_string(seen) + (done ? " ok" : " failed"));
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  // What the committed masks hold, made the way the child made them.
  std::map<std::string, MaskTiles> expected_masks() {
    // Applies the edit in memory and takes the masks from the cache, without committing anything.
    Device d;
    d.open(root.path());
    d.edit([&](OpenProject& p) { crash_test_edit(p, x.id, y.id); });
    std::map<std::string, MaskTiles> out;
    for (const auto& [id, tiles] : d.project().mask_cache) out.emplace(id, tiles);
    return out;
  }
  // Accepts the old generation or the new one, but whichever the manifest names must be readable,
  // with loadable masks, and must allow another commit.
  void expect_whole(const std::map<std::string, MaskTiles>& committed, std::uint64_t step) {
    const std::string current = manifest_generation();
    auto corpus = ws::read_materialized(root.path());
    ASSERT_TRUE(corpus && *corpus) << "step " << step << ": " << (corpus ? "none" : corpus.error().to_string());
    const bool is_new = current != base_generation;
    for (const auto& a : (*corpus)->annotations) {
      const auto* mask = a.geometry.get_if<domain::geometry::Mask>();
      if (!mask) continue;
      auto loaded = MaskTiles::load(OpenProject::mask_dir(root.path(), mask->mask_ref.mask_id), 640, 480);
      ASSERT_TRUE(loaded) << "step " << step << ": " << loaded.error().message();
      // The exact pixels are compared only once the new generation is current; under the old one
      // the masks have to load, and no more is asked of them.
      if (is_new) {
        EXPECT_TRUE(same_pixels(*loaded, committed.at(mask->mask_ref.mask_id)))
            << "step " << step << " mask " << mask->mask_ref.mask_id;
      }
    }
    // The project opens and the next commit succeeds.
    Device next;
    // A fresh device stands for the restarted application. It edits z, which the interrupted
    // commit did not change, so a conflict could only come from what the kill left behind.
    next.open(root.path());
    next.edit([&](OpenProject& p) { set_split(p, z.id, domain::DatasetSplit::Validation); });
    EXPECT_TRUE(next.commit_ok().empty()) << "step " << step;
  }

  ScratchDir pristine, reports;
  std::string base_generation;
};

TEST_F(CommitAtEveryStep, AKillAtAnyStepLeavesTheOldGenerationOrTheNewOneWhole) {
  const fs::path counted = reports.path() / "count";
  ASSERT_EQ(run_child(fault::Action::Count, 0, counted), 0);
  // std::stoull() stops at the space, so "57 ok" is read as 57.
  const std::uint64_t steps = std::stoull(testing::read_text(counted));
  // Guards against a loop that checks almost nothing because the steps were not counted.
  ASSERT_GT(steps, 10u);
  // The counting child has already committed to this root. The result is still right, since
  // painting the same pixels again changes nothing.
  const auto committed = expected_masks();
  for (std::uint64_t step = 1; step <= steps; ++step) {
    reset_dataset();
    const int status = run_child(fault::Action::Kill, step, reports.path() / "killed");
    // A child that ended normally did not reach this step, so nothing would have been tested.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << step;
    expect_whole(committed, step);
  }
}

TEST_F(CommitAtEveryStep, AnIoErrorAtAnyStepFailsCleanlyAndTheNextCommitHasNoSpuriousConflict) {
  const fs::path counted = reports.path() / "count";
  ASSERT_EQ(run_child(fault::Action::Count, 0, counted), 0);
  const std::uint64_t steps = std::stoull(testing::read_text(counted));
  for (std::uint64_t step = 1; step <= steps; ++step) {
    reset_dataset();
    Device d;
    d.open(root.path());
    d.edit([&](OpenProject& p) {
      p.last_commit_generation.reset();  // the merge path, where base revisions matter
      crash_test_edit(p, x.id, y.id);
    });
    fault::arm(fault::Action::FailWithIoError, step);
    auto first = commit(*d.state);
    fault::disarm();
    // A commit may succeed in spite of the injected error, so only the code of a failure is
    // checked.
    if (!first) {
      EXPECT_EQ(first.error().code, "workspace.commit_failed") << "step " << step;
    }
    // Whether or not the first attempt got records onto the disk, the retry must not mistake them
    // for another device's change.
    EXPECT_TRUE(d.commit_ok().empty()) << "step " << step;
    EXPECT_EQ(disk_record(x.id).split, domain::DatasetSplit::Test) << "step " << step;
  }
}

// ---- local copies ---------------------------------------------------------------------------

TEST_F(Commit, ResolvedSyncConflictsReachTheBaselineAndTheirRecordsGo) {
  Device a;
  a.open(root.path());
  const fs::path records = a.app_data.path() / "mirrors" / file.project_id.to_string() / "conflicts";
  fs::create_directories(records);
  testing::write_text(records / (x.id.to_string() + ".json"), "{}");
  // Marks x as settled at revision 9, the value the baseline must hold for it in the end.
  a.edit([&](OpenProject& p) { p.resolved_revisions[x.id] = 9; });

  // A folder where the baseline goes: the commit fails after the generation, and tries again.
  const fs::path baseline = project_store::mirror::baseline_path(a.app_data.path(), file.project_id);
  // A directory at the baseline's path keeps the file from being written there.
  fs::create_directories(baseline);
  auto failed = commit(*a.state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "workspace.commit_failed");
  // The record and the resolved revision both survive the failure; if either went before the
  // baseline was written, the retry could not finish the work.
  EXPECT_TRUE(fs::exists(records / (x.id.to_string() + ".json")));
  EXPECT_EQ(a.project().resolved_revisions.size(), 1u);

  fs::remove_all(baseline);
  a.commit_ok();
  EXPECT_EQ(project_store::mirror::read_baseline(a.app_data.path(), file.project_id).at(x.id), 9u);
  EXPECT_FALSE(fs::exists(records / (x.id.to_string() + ".json")));
  EXPECT_TRUE(a.project().resolved_revisions.empty());
}

// The generation an unfinished send of a local copy was merged from outlives any number of
// commits (the next exchange reads it); other superseded generations go as always.
TEST_F(Commit, ALocalCopysCommitsKeepTheGenerationAnUnfinishedSendNamed) {
  for (const bool pending : {true, false}) {
    // The new device has its own app-data folder, so the link written in the first round is not
    // seen in the second.
    Device a;
    a.open(root.path());
    // Taken before the commits below: this is the generation whose survival is tested.
    const auto merged_from = *ws::read_generation_manifest(root.path());
    // A remote root makes the project a local copy; the link written below describes the same pair
    // of folders.
    a.edit([&](OpenProject& p) { p.remote_root = fs::path("/share/x"); });
    project_store::mirror::MirrorLink link;
    link.project_id = file.project_id;
    link.remote_root = "/share/x";
    link.local_root = root.path().string();
    link.pull_state = project_store::mirror::PullState::Complete;
    if (pending) link.pending_push = project_store::mirror::PendingPush{"01SHARED", merged_from};
    ASSERT_TRUE(project_store::mirror::write_link(a.app_data.path(), link));
    // Five commits put several newer generations on top of the first, so the usual clean-up would
    // reach it. The split alternates, so each commit changes x.
    for (int i = 0; i < 5; ++i) {
      a.edit([&](OpenProject& p) { set_split(p, x.id, i % 2 ? domain::DatasetSplit::Test : domain::DatasetSplit::Train); });
      a.commit_ok();
    }
    const fs::path kept = ws::workspace_folder(root.path()) / "generations" / merged_from->generation_id;
    EXPECT_EQ(fs::exists(kept), pending) << pending;
    // With a send pending, the folder must also be readable as a generation and not merely exist;
    // without one, this check passes either way.
    EXPECT_TRUE(ws::read_generation(root.path(), *merged_from) || !pending);
  }
}

}  // namespace
}  // namespace kestrova::desktop::commands::workspace
