/*
 * Tests how an open project is built from images and annotations and how its lookup tables stay in
 * step with later changes. Building gives positions, base revisions, annotation lists by image and
 * an index from annotation ids to image positions; the large corpora check that all the ways of
 * building them agree. The later tests cover changed and conflicted images, snapshots for the
 * index, loading and editing of masks, and replacing one image's annotations with another version.
 * A temporary folder serves as the project root, so settings and mask files can be written there
 * first.
 */
#include "kestrova/editing/open_project.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "kestrova/editing/testing/corpus.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::editing {
namespace {
namespace fs = std::filesystem;
using testing::box_on;
using testing::image;
using testing::index_handle;
using testing::mask_on;
using ScratchDir = test_support::TempDir;

// The id is generated anew on each call, so two sets with the same name are still different sets.
project_store::review_sets::ReviewSet set_of(std::string name, std::vector<domain::ImageId> images) {
  project_store::review_sets::ReviewSet s;
  s.id = domain::ReviewSetId::generate();
  s.name = std::move(name);
  s.image_ids = std::move(images);
  return s;
}

// Three images with the revisions 3, 7 and 0, which the tests below count on. Their order here is
// their order in the project, so b is at position 1.
class OpenProjectTest : public ::testing::Test {
 protected:
  // The records are copied into the project. A test that wants a record to start out differently
  // has to change the member before calling this, and later changes in the project do not show in
  // the members.
  OpenProject open(std::vector<domain::Annotation> annotations = {}) {
    return OpenProject::with_review_sets(dir.path(), testing::project_file(), {a, b, c}, std::move(annotations),
                                         project_store::review_sets::ReviewSets::empty());
  }

  ScratchDir dir;
  domain::ImageRecord a = image("a.jpg", 3);
  domain::ImageRecord b = image("sub/b.jpg", 7);
  domain::ImageRecord c = image("c.jpg", 0);
};

TEST_F(OpenProjectTest, BuildingIndexesTheCorpus) {
  // The two annotations of image a are kept apart by one of image b, so the lists have to gather
  // them without losing their order.
  const auto a1 = box_on(a.id), b1 = box_on(b.id), a2 = box_on(a.id);
  // Has to exist before the project is opened, or messages logged during opening would be missed.
  platform::log::ScopedCapture capture;
  OpenProject p = open({a1, b1, a2});

  ASSERT_EQ(p.image_records.size(), 3u);
  EXPECT_EQ(p.position_of(b.id), 1u);
  EXPECT_EQ(p.position_of(domain::ImageId::generate()), std::nullopt);
  ASSERT_EQ(p.annotations_of(a.id).size(), 2u);
  EXPECT_EQ(p.annotations_of(a.id)[0], a1);
  EXPECT_EQ(p.annotations_of(a.id)[1], a2);
  EXPECT_TRUE(p.annotations_of(c.id).empty());
  EXPECT_EQ(p.base_revision(b.id), 7u);

  // No settings file: every default, nothing logged.
  EXPECT_EQ(p.settings, project_store::settings::ProjectSettings{});
  EXPECT_TRUE(capture.events().empty());

  EXPECT_FALSE(p.index);
  EXPECT_FALSE(p.remote_root);
  EXPECT_EQ(p.sync_mode, SyncMode::Direct);
  EXPECT_FALSE(p.has_uncommitted_changes);
  EXPECT_EQ(p.history_bytes, 0u);
}

TEST_F(OpenProjectTest, SettingsComeFromTheProjectFolder) {
  // Written before open, which is when the settings are read. The file claims version 9, yet the
  // loaded settings carry version 4, while the brush values are taken over as written.
  test_support::write_bytes(dir.path() / ".kestrova" / "project-settings.json",
                      R"({"schemaVersion": 9, "defaultBrushDiameter": 40, "brushOutput": "polygon"})");
  OpenProject p = open();
  EXPECT_EQ(p.settings.schema_version, 4u);
  EXPECT_EQ(p.settings.default_brush_diameter, 40u);
  EXPECT_EQ(p.settings.brush_output, project_store::settings::BrushOutput::Polygon);
}

TEST_F(OpenProjectTest, ReplacedReviewSetsShowTheNewMembershipAtOnce) {
  OpenProject p = open();
  auto first = set_of("first", {a.id, b.id});
  auto second = set_of("second", {c.id});
  project_store::review_sets::ReviewSets sets;
  sets.sets = {first, second};
  p.set_review_sets(sets);
  EXPECT_EQ(p.review_set_membership.at(b.id), first.id);

  // Image b moves from the first set to the second. The membership has to be built again from the
  // new sets, and still has one entry for each of the three images.
  sets.sets[0].image_ids = {a.id};
  sets.sets[1].image_ids = {c.id, b.id};
  sets.revision = 2;
  p.set_review_sets(sets);
  EXPECT_EQ(p.review_set_membership.at(b.id), second.id);
  EXPECT_EQ(p.review_sets.revision, 2u);
  EXPECT_EQ(p.review_set_membership.size(), 3u);
}

TEST_F(OpenProjectTest, WithIndexAttachesTheHandle) {
  OpenProject p = open().with_index(index_handle(testing::project_file().project_id));
  ASSERT_TRUE(p.index);
  EXPECT_EQ(p.index->source_generation, "gen");
}

// Large enough for the maps to be built on threads of their own: a repeated image id keeps its
// last place and revision, an image's annotations met twice stay in corpus order, and maps
// made while the corpus is read are the same as those made here.
TEST(OpenProjectLargeCorpus, MapsBuiltSideBySideMatchTheCorpus) {
  constexpr std::size_t kImages = 120'000;
  std::vector<domain::ImageRecord> images(kImages);
  for (std::size_t i = 0; i < kImages; ++i) {
    // The second half of the id counts up, so the ids rise in the same order as the images.
    images[i].id = domain::ImageId(platform::Ulid(0x0190000000010000ULL, i));
    images[i].revision = i % 7;
  }
  // From here on record 10 and record 500 share one id, and position 500 is the one that must win.
  images[500].id = images[10].id;
  // Enough annotations that their lists and index are also filled in bucket order.
  constexpr std::size_t kAnnotated = 60'000;
  std::vector<domain::Annotation> annotations;
  // Annotation i lies on image i, so its expected position is simply i, apart from annotation 10,
  // whose image is now found at 500.
  for (std::size_t i = 0; i < kAnnotated; ++i) annotations.push_back(box_on(images[i].id));
  // One annotation is a second one for image 3, placed far from the first; the other names an
  // image that is not in the corpus.
  const auto late = box_on(images[3].id), stray = box_on(domain::ImageId::generate());
  annotations.push_back(late);
  annotations.push_back(stray);

  ScratchDir dir;
  auto open = [&](std::optional<ImageMaps> maps) {
    return OpenProject::with_review_sets(dir.path(), testing::project_file(), images, annotations,
                                         project_store::review_sets::ReviewSets::empty(), std::move(maps));
  };
  ImageMapsBuild build;
  build.start(images);
  // Without maps passed in, the project builds its own; the next one gets those that were prepared
  // by the build.
  const OpenProject inline_maps = open(std::nullopt);
  const OpenProject taken = open(build.take());

  for (const OpenProject* p : {&inline_maps, &taken}) {
    // One less than the records, because of the shared id.
    EXPECT_EQ(p->image_positions.size(), kImages - 1);
    EXPECT_EQ(p->position_of(images[10].id), 500u);
    EXPECT_EQ(p->base_revision(images[10].id), images[500].revision);
    EXPECT_EQ(p->position_of(images[kImages - 1].id), kImages - 1);
    EXPECT_EQ(p->base_revision(images[kImages - 1].id), (kImages - 1) % 7);
    ASSERT_EQ(p->annotations_of(images[3].id).size(), 2u);
    EXPECT_EQ(p->annotations_of(images[3].id)[1], late);
    EXPECT_EQ(p->annotations_of(images[10].id).size(), 2u) << "both records' boxes under the one id";
    EXPECT_EQ(p->annotation_index.find(late.id), 3u);
    EXPECT_EQ(p->annotation_index.find(annotations[10].id), 500u);
    // The stray annotation has no image position to point to, so it is left out of the index
    // although it does have a list.
    EXPECT_EQ(p->annotation_index.find(stray.id), std::nullopt);
    // The 60,000 regular annotations and the late one.
    EXPECT_EQ(p->annotation_index.size(), kAnnotated + 1);
    EXPECT_EQ(p->annotations_by_image.size(), kAnnotated) << "one list less for the shared id, one more for the stray";
    EXPECT_EQ(p->annotations_of(images[10].id)[1], annotations[500]);
    // Samples the corpus in steps of 997. The places 10 and 500, where position and number differ,
    // are not among them.
    for (std::size_t i = 0; i < kAnnotated; i += 997) {
      EXPECT_EQ(p->annotation_index.find(annotations[i].id), i) << i;
      EXPECT_EQ(p->annotations_of(images[i].id)[0], annotations[i]) << i;
    }
  }
  EXPECT_EQ(taken.image_positions, inline_maps.image_positions);
  EXPECT_EQ(taken.base_revisions, inline_maps.base_revisions);
  EXPECT_EQ(taken.annotations_by_image, inline_maps.annotations_by_image);
}

// With every image id once, the lists are laid out in image order: an image without annotations
// has an empty list, an image whose runs are apart gets them joined in corpus order, and an
// annotation of an image outside the corpus keeps a list of its own, after the others.
TEST(OpenProjectLargeCorpus, ListsOfDistinctImagesAreLaidOutInImageOrder) {
  constexpr std::size_t kImages = 120'000;
  std::vector<domain::ImageRecord> images(kImages);
  for (std::size_t i = 0; i < kImages; ++i) images[i].id = domain::ImageId(platform::Ulid(0x0190000000010000ULL, i));
  std::vector<domain::Annotation> annotations;
  // Images with an odd number get no annotation, those with an even number get one, and a multiple
  // of six gets two.
  for (std::size_t i = 0; i < kImages; i += 2) {
    annotations.push_back(box_on(images[i].id));
    if (i % 6 == 0) annotations.push_back(box_on(images[i].id));
  }
  const auto stray = box_on(domain::ImageId::generate());
  // Inside image 1200's run of two.
  const auto run = std::ranges::find(annotations, images[1200].id, &domain::Annotation::image_id);
  // Worked out before the insertion, which shifts the later elements and makes the iterator
  // unusable. The run starts at r, the stray goes to r + 1, and the run's second annotation ends
  // up at r + 2.
  const auto after_stray = static_cast<std::size_t>(run - annotations.begin()) + 2;
  annotations.insert(run + 1, stray);
  // Image 4 has one annotation near the front, so this second one gives it two runs far apart.
  annotations.push_back(box_on(images[4].id));
  // The expected lists, gathered in the simplest way: corpus order within each image.
  std::map<domain::ImageId, std::vector<domain::Annotation>> want;
  for (const auto& a : annotations) want[a.image_id].push_back(a);

  ImageMapsBuild build;
  build.start(images);
  ScratchDir dir;
  // The first pass lets the project build its maps, the second hands it the prepared ones. The
  // loop variable is a copy, so moving from it is fine.
  for (std::optional<ImageMaps> maps : {std::optional<ImageMaps>(), build.take()}) {
    const OpenProject p = OpenProject::with_review_sets(dir.path(), testing::project_file(), images, annotations,
                                                        project_store::review_sets::ReviewSets::empty(), std::move(maps));
    // One list for each image, including the empty ones, and one for the stray.
    ASSERT_EQ(p.annotations_by_image.size(), kImages + 1);
    // Differences are counted and checked once after the loop, so a fault does not print a message
    // for each of 120,000 lists.
    std::size_t at = 0, misplaced = 0, wrong = 0;
    for (const auto& [id, list] : p.annotations_by_image) {
      // The first 120,000 lists must follow the image order, and the one after them must be the
      // stray's.
      if (id != (at < kImages ? images[at].id : stray.image_id)) ++misplaced;
      // Looking up an image without annotations here creates an empty list, which is just what is
      // expected of it.
      if (list != want[id]) ++wrong;
      ++at;
    }
    EXPECT_EQ(misplaced, 0u);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(p.annotations_of(images[1200].id).size(), 2u);
    EXPECT_EQ(p.annotations_of(images[4].id).back(), annotations.back());
    EXPECT_TRUE(p.annotations_of(images[1].id).empty());
    EXPECT_EQ(p.annotation_index.find(annotations.back().id), 4u);
    // The annotation after the stray must still be placed at its own image, though the stray split
    // the run.
    EXPECT_EQ(p.annotation_index.find(annotations[after_stray].id), 1200u);
    EXPECT_EQ(p.annotation_index.find(stray.id), std::nullopt);
    EXPECT_EQ(p.annotation_index.size(), annotations.size() - 1);
  }
}

// Runs as a parsed file gives them, cut into parts: each image's lists come out as from the
// same annotations in one list, whatever the cuts and the order, on one thread and on several.
TEST(OpenProjectLargeCorpus, RunsInPartsGiveTheListsOfTheFlatCorpus) {
  for (const std::size_t count : {std::size_t{40}, std::size_t{120'000}}) {
    std::vector<domain::ImageRecord> images(count);
    for (std::size_t i = 0; i < count; ++i) images[i].id = domain::ImageId(platform::Ulid(0x0190000000010000ULL, i));
    std::vector<domain::Annotation> flat;
    // Two images out of three stay without annotations; those at multiples of six get a run of
    // two, image 0 among them.
    for (std::size_t i = 0; i < count; i += 3) {
      flat.push_back(box_on(images[i].id));
      if (i % 2 == 0) flat.push_back(box_on(images[i].id));
    }
    flat.push_back(box_on(images[6].id));                 // an image already passed
    flat.push_back(box_on(domain::ImageId::generate()));  // no such image
    flat.push_back(box_on(images[count - 1].id));         // the last image, out of turn
    flat.push_back(box_on(images[0].id));
    // Works on a copy, as the flat list is needed again below for the comparison.
    const std::vector<project_store::workspace::AnnotationRun> runs =
        project_store::workspace::group_into_runs(std::vector<domain::Annotation>(flat));
    // Parts cut every few runs, the first cut inside image 0's run of two.
    project_store::workspace::GroupedCorpus grouped;
    grouped.images = images;
    grouped.annotation_count = flat.size();
    // Image 0's two annotations are put into separate parts, so its list has to be joined across a
    // cut.
    grouped.runs.push_back({{runs[0].image_id, {runs[0].annotations[0]}}});
    grouped.runs.push_back({{runs[0].image_id, {runs[0].annotations[1]}}});
    for (std::size_t at = 1; at < runs.size(); ++at) {
      // A new part starts at runs 1, 8, 15 and so on, which makes parts of seven runs. Run 1 opens
      // one as well, so nothing is added to the two parts above.
      if (at % 7 == 1) grouped.runs.emplace_back();
      grouped.runs.back().push_back(runs[at]);
    }
    ScratchDir dir;
    const auto sets = project_store::review_sets::ReviewSets::empty();
    const OpenProject want = OpenProject::with_review_sets(dir.path(), testing::project_file(), images, flat, sets);
    const OpenProject got = OpenProject::from_grouped(dir.path(), testing::project_file(), grouped, sets);
    // Compared inside EXPECT_TRUE, so that a failure does not print whole corpora.
    EXPECT_TRUE(got.annotations_by_image == want.annotations_by_image) << count;
    // A second reference that does not pass through OpenProject, in case both ways of building
    // share a mistake.
    std::map<domain::ImageId, std::vector<domain::Annotation>> by_image;
    for (const auto& a : flat) by_image[a.image_id].push_back(a);
    std::size_t wrong = 0;
    for (const auto& [id, list] : got.annotations_by_image) wrong += list != by_image[id] ? 1 : 0;
    EXPECT_EQ(wrong, 0u) << count;
    EXPECT_EQ(got.annotations_by_image.size(), count + 1) << count;
    // The run of two that was cut apart, and the annotation added last.
    EXPECT_EQ(got.annotations_of(images[0].id).size(), 3u) << count;
    // Four annotations were added after the loop, and the one for image 6 was the first of them.
    EXPECT_EQ(got.annotations_of(images[6].id).back(), flat[flat.size() - 4]) << count;
    EXPECT_TRUE(got.annotation_index == want.annotation_index) << count;
    EXPECT_EQ(got.annotation_index.find(flat.back().id), 0u) << count;
    EXPECT_EQ(got.annotation_index.size(), flat.size() - 1) << count;
  }
}

TEST(OpenProjectLargeCorpus, MapsOfAnotherListAreNotTaken) {
  // Enough images for the maps to be prepared ahead, unlike the ten at the end of this test.
  std::vector<domain::ImageRecord> images(100'000);
  for (std::size_t i = 0; i < images.size(); ++i) images[i].id = domain::ImageId(platform::Ulid(7, i));
  ImageMapsBuild build;
  build.start(images);
  auto maps = build.take();
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->positions.size(), images.size());
  EXPECT_FALSE(build.take()) << "taken once";

  // The prepared maps now describe one image more than the list they are passed in with.
  images.pop_back();
  ScratchDir dir;
  const OpenProject p = OpenProject::with_review_sets(dir.path(), testing::project_file(), images, {},
                                                      project_store::review_sets::ReviewSets::empty(), std::move(maps));
  EXPECT_EQ(p.image_positions.size(), images.size());
  // The removed image had the last number, which is now equal to the size. Had the old maps been
  // used, it would still be found.
  EXPECT_EQ(p.position_of(domain::ImageId(platform::Ulid(7, images.size()))), std::nullopt);

  ImageMapsBuild small;
  small.start(std::span(images).first(10));
  EXPECT_FALSE(small.take()) << "a small corpus builds its maps in place";
}

// ---- changed images and snapshots ---------------------------------------------------------

TEST_F(OpenProjectTest, TouchRaisesTheRevisionOncePerChange) {
  // Image a starts at revision 3, so two changes bring it to 5, while the set of changed images
  // holds it once.
  OpenProject p = open();
  p.touch_image(a.id);
  p.touch_image(a.id);
  EXPECT_EQ(p.record(a.id)->revision, 5u);
  EXPECT_EQ(p.dirty_images.size(), 1u);
  EXPECT_EQ(p.base_revision(a.id), 3u) << "the base keeps the revision as loaded";

  const auto stranger = domain::ImageId::generate();
  // An id without a record is still noted as changed, but no record's revision moves.
  p.touch_image(stranger);
  EXPECT_TRUE(p.dirty_images.contains(stranger));
  EXPECT_EQ(p.record(b.id)->revision, 7u);
  EXPECT_EQ(p.record(c.id)->revision, 0u);
}

TEST_F(OpenProjectTest, PositionsOutsideTheCorpusCountAsAbsent) {
  OpenProject p = open();
  const auto ghost = domain::ImageId::generate();
  // The map names place 99 while there are three records. A position therefore has to be checked
  // against the records before it is used, or this would read past their end.
  p.image_positions.insert(ghost, 99);
  p.touch_image(ghost);
  p.mark_conflicted(ghost);
  EXPECT_EQ(p.record(ghost), nullptr);
  EXPECT_FALSE(p.conflicted_images.contains(ghost));
  // Setting a base revision for such an id has no effect, so reading it gives 0.
  p.set_base_revision(ghost, 5);
  EXPECT_EQ(p.base_revision(ghost), 0u);
}

TEST_F(OpenProjectTest, BaseRevisionsFollowImagesAddedAfterTheOpen) {
  OpenProject p = open();
  domain::ImageRecord added;
  added.id = domain::ImageId::generate();
  added.revision = 4;
  // The size is taken before the record is added, because that is the place the record is about to
  // get.
  p.image_positions.insert(added.id, p.image_records.size());
  p.image_records.push_back(added);
  // The record itself says 4, but the base stays 0 until it is set. This also needs the lookup to
  // cope with a position beyond those known at opening.
  EXPECT_EQ(p.base_revision(added.id), 0u) << "never committed";
  p.set_base_revision(added.id, 4);
  p.set_base_revision(b.id, 8);
  EXPECT_EQ(p.base_revision(added.id), 4u);
  EXPECT_EQ(p.base_revision(b.id), 8u);
  EXPECT_EQ(p.base_revision(a.id), 3u) << "the others keep theirs";
}

TEST_F(OpenProjectTest, MarkConflictedClearsTheApprovalAndKeepsTheRevision) {
  // Changed before open, since the project takes a copy of the record.
  a.workflow_status = domain::WorkflowStatus::Approved;
  a.approved_at = platform::time::now();
  OpenProject p = open();
  p.mark_conflicted(a.id);
  EXPECT_EQ(p.record(a.id)->workflow_status, domain::WorkflowStatus::Conflict);
  EXPECT_FALSE(p.record(a.id)->approved_at);
  EXPECT_EQ(p.record(a.id)->revision, 3u);
  EXPECT_TRUE(p.conflicted_images.contains(a.id));
  // The image's index row has to be refreshed, but the image does not count as edited, so its
  // revision stays at 3.
  EXPECT_TRUE(p.projection_dirty.contains(a.id));
  EXPECT_FALSE(p.dirty_images.contains(a.id));

  // Here an unknown id is ignored, whereas touch_image would note it.
  p.mark_conflicted(domain::ImageId::generate());
  EXPECT_EQ(p.conflicted_images.size(), 1u);
}

TEST_F(OpenProjectTest, ProjectionSnapshotOfOneImage) {
  OpenProject p = open({box_on(b.id)});
  // A snapshot is made for the index, so without one there is none, even for an image that exists.
  EXPECT_FALSE(p.projection_snapshot(a.id)) << "no index";
  p.index = index_handle(p.project.project_id);
  auto snap = p.projection_snapshot(a.id);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->record, a);
  EXPECT_TRUE(snap->annotations.empty());
  EXPECT_EQ(p.projection_snapshot(b.id)->annotations.size(), 1u);
  // With an index attached, an id without a record still gives no snapshot.
  EXPECT_FALSE(p.projection_snapshot(domain::ImageId::generate()));
}

TEST_F(OpenProjectTest, DirtySnapshotEmptiesTheSetInEveryCase) {
  OpenProject p = open({box_on(b.id)});
  // The set is emptied even though there is no index to receive the rows, so it cannot keep
  // growing in a project without one.
  p.projection_dirty = {a.id, b.id};
  EXPECT_FALSE(p.take_dirty_projection_snapshot()) << "no index";
  EXPECT_TRUE(p.projection_dirty.empty());

  p.index = index_handle(p.project.project_id);
  p.projection_dirty = {a.id, b.id, domain::ImageId::generate()};
  auto snap = p.take_dirty_projection_snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->rows.size(), 2u) << "ids outside the corpus are dropped";
  // The rows are checked by image id, not by place, since their order is not part of what is
  // tested.
  for (const auto& [record, annotations] : snap->rows)
    EXPECT_EQ(annotations.size(), record.id == b.id ? 1u : 0u);
  EXPECT_FALSE(p.take_dirty_projection_snapshot()) << "nothing left";

  // When no id in the set has a record, the answer is no snapshot at all and not one with zero
  // rows, and the set is emptied all the same.
  p.projection_dirty = {domain::ImageId::generate()};
  EXPECT_FALSE(p.take_dirty_projection_snapshot());
  EXPECT_TRUE(p.projection_dirty.empty());
}

// ---- masks --------------------------------------------------------------------------------

TEST(MaskDir, OnlySafeIdsNameTheirFolder) {
  // Letters, digits, hyphen and underscore are kept. An id that is empty or has another character,
  // such as a dot, a slash or a byte outside ASCII, is given one fixed folder name, so the path
  // stays below the masks folder.
  const fs::path root = "/data/set";
  const fs::path masks = root / ".kestrova" / "workspace" / "masks";
  struct Case {
    std::string_view id;
    std::string_view folder;
  } cases[] = {{"a1-b_2", "a1-b_2"},          {"../x", "invalid-mask-id"}, {"a/b", "invalid-mask-id"},
               {"a.b", "invalid-mask-id"},    {"", "invalid-mask-id"},     {"..", "invalid-mask-id"},
               {"mask\xC3\xA9", "invalid-mask-id"}, {"ABC_123", "ABC_123"}};
  for (const Case& c : cases) EXPECT_EQ(OpenProject::mask_dir(root, c.id), masks / std::string(c.folder)) << c.id;
}

// Puts two masks on disk before each test: m1 with a single set pixel, and broken with a tile file
// that is one byte short of 4096.
class MaskCacheTest : public OpenProjectTest {
 protected:
  void SetUp() override {
    image_engine::mask::MaskTiles m(640, 480);
    m.set(3, 4, image_engine::mask::MaskValue::Set);
    ASSERT_TRUE(image_engine::mask::write_tiles(m, OpenProject::mask_dir(dir.path(), "m1")));
    fs::create_directories(OpenProject::mask_dir(dir.path(), "broken"));
    test_support::write_bytes(OpenProject::mask_dir(dir.path(), "broken") / "0_0.bin", std::string(4095, '\0'));
  }
};

TEST_F(MaskCacheTest, LoadedOnceThenServedFromMemory) {
  OpenProject p = open();
  auto first = p.get_or_load_mask("m1", 640, 480);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get().pixel_count(), 1u);
  // With the files gone, the second call can succeed only from memory.
  fs::remove_all(OpenProject::mask_dir(dir.path(), "m1"));
  auto second = p.get_or_load_mask("m1", 640, 480);
  ASSERT_TRUE(second) << "cached, even with its folder gone";
  // Both calls refer to the same cached mask, not to copies of it.
  EXPECT_EQ(&first->get(), &second->get());
  EXPECT_TRUE(p.dirty_masks.empty()) << "reading never marks a mask changed";
}

TEST_F(MaskCacheTest, UnreadableMasksFailAndLeaveTheCacheAlone) {
  OpenProject p = open();
  // Three ways to fail: a damaged tile, a folder that does not exist, and an id that is not
  // allowed and so leads to the fixed folder, which does not exist either.
  for (std::string_view id : {"broken", "missing", "../m1"}) {
    SCOPED_TRACE(id);
    auto edit = p.mask_for_edit(id, 640, 480);
    ASSERT_FALSE(edit);
    EXPECT_EQ(edit.error().code, "masks.unreadable");
    EXPECT_TRUE(edit.error().message.starts_with("this mask's files are damaged or cannot be read: "));
    // The mask may be marked as changed only after it has been loaded. Otherwise a failed edit
    // would leave a changed mark for a mask that is not in memory.
    EXPECT_TRUE(p.dirty_masks.empty());
    EXPECT_TRUE(p.mask_cache.empty());
  }
  // The message goes on with the cause and names the damaged tile file.
  EXPECT_NE(p.mask_for_edit("broken", 640, 480).error().message.find("mask tile 0_0.bin is damaged"),
            std::string::npos);
}

TEST_F(MaskCacheTest, EditsAndInsertsMarkTheMaskChanged) {
  OpenProject p = open();
  // Asking for a mask to edit is enough to mark it, before a single pixel is altered.
  ASSERT_TRUE(p.mask_for_edit("m1", 640, 480));
  EXPECT_TRUE(p.dirty_masks.contains("m1"));

  image_engine::mask::MaskTiles fresh(640, 480);
  // Both ends of the row are included: columns 0 to 9 are 10 pixels.
  fresh.fill_row(0, 0, 9, image_engine::mask::MaskValue::Set);
  // Replaces the loaded mask under the same id, so the count goes from 1 to 10.
  p.insert_mask("m1", fresh);
  EXPECT_EQ(p.get_or_load_mask("m1", 640, 480)->get().pixel_count(), 10u);
  p.insert_mask("new", image_engine::mask::MaskTiles(640, 480));
  EXPECT_TRUE(p.dirty_masks.contains("new"));
  EXPECT_TRUE(p.mask_cache.contains("new"));
}

// ---- adopting another version ---------------------------------------------------------------

editing::UndoEntry create_step(const domain::Annotation& a) { return {editing::UndoEntry::Create{a}}; }
// Builds the step by hand, so a test can fill the lists without running a command.
editing::UndoEntry update_step(const domain::Annotation& before, const domain::Annotation& after) {
  return {editing::UndoEntry::Update{before, after}};
}

TEST_F(OpenProjectTest, AdoptingForgetsMasksAndStepsOfThatImageOnly) {
  // Named by both the present version and the one to be adopted; the next one is in the present
  // version alone.
  const auto shared = mask_on(a.id, "shared");
  const auto old_only = mask_on(a.id, "old");
  OpenProject p = open({shared, old_only, box_on(b.id)});
  // The mask called other belongs to none of the annotations, so it shows what adopting must leave
  // alone.
  for (const char* id : {"shared", "old", "other"}) p.insert_mask(id, image_engine::mask::MaskTiles(640, 480));

  const auto a_box = box_on(a.id), b_box = box_on(b.id);
  p.undo = {create_step(a_box), create_step(b_box), update_step(a_box, a_box)};
  p.redo = {create_step(a_box)};
  // The lists were filled directly, so their cost has to be added by hand. Adopting takes off the
  // cost of the steps it drops, and the final check relies on a correct start.
  for (const auto& e : p.undo) p.history_bytes += e.byte_size();
  for (const auto& e : p.redo) p.history_bytes += e.byte_size();
  // Read now, because this step moves to the front once the others are gone.
  const std::uint64_t b_cost = p.undo[1].byte_size();

  auto adopted = std::vector<domain::Annotation>{shared, mask_on(a.id, "new")};
  p.adopt_annotations(a.id, adopted);

  EXPECT_EQ(std::vector<domain::Annotation>(p.annotations_of(a.id).begin(), p.annotations_of(a.id).end()), adopted);
  // The shared mask is forgotten as well, although both versions name it: pixels held in memory
  // belong to the version being replaced.
  for (const char* id : {"shared", "old", "new"}) {
    EXPECT_FALSE(p.mask_cache.contains(id)) << id;
    EXPECT_FALSE(p.dirty_masks.contains(id)) << id;
  }
  EXPECT_TRUE(p.dirty_masks.contains("other"));
  ASSERT_EQ(p.undo.size(), 1u);
  // The steps of image a were on both sides of this one, so removal has to pick them out by image
  // and not cut off one end of the list.
  EXPECT_EQ(p.undo[0].image_id(), b.id);
  EXPECT_TRUE(p.redo.empty());
  EXPECT_EQ(p.history_bytes, b_cost);
  EXPECT_EQ(p.annotations_of(b.id).size(), 1u);
}

TEST_F(OpenProjectTest, AdoptingAnEmptyListOrForAnImageWithoutHistory) {
  OpenProject p = open({box_on(a.id)});
  const auto b_box = box_on(b.id);
  p.undo = {create_step(b_box)};
  p.history_bytes = p.undo[0].byte_size();

  // An empty version is a valid one: the image's annotations go, while the step for image b and
  // its cost stay.
  p.adopt_annotations(a.id, {});
  EXPECT_TRUE(p.annotations_of(a.id).empty());
  EXPECT_EQ(p.undo.size(), 1u);
  EXPECT_EQ(p.history_bytes, p.undo[0].byte_size());

  p.adopt_annotations(c.id, {box_on(c.id)});
  EXPECT_EQ(p.annotations_of(c.id).size(), 1u) << "an image without an entry gets one";
}

TEST(UndoEntryCost, FollowsTheKindsFields) {
  const auto before = box_on(domain::ImageId::generate());
  auto after = before;
  // Only the class differs, so both versions lie on the same image and one expected image id
  // serves for all the cases below.
  after.class_id = 2;
  const std::uint64_t jb = domain::annotation::to_json(before).size();
  const std::uint64_t ja = domain::annotation::to_json(after).size();
  // Here the mask id has 6 characters and there are three points of 16 bytes, so 48 for the
  // points. The radius and the erase flag add nothing to the cost.
  editing::UndoEntry::PaintMask paint{before, after, "mask-1", {}, {{1, 2}, {3, 4}, {5, 6}}, 4.0, false};
  paint.tiles_before[{0, 0}] = image_engine::mask::Tile{};
  // Records that the tile did not exist before the stroke, which costs 8 without any tile
  // contents.
  paint.tiles_before[{1, 0}] = std::nullopt;
  struct Case {
    editing::UndoEntry entry;
    std::uint64_t cost;
  } cases[] = {
      {{editing::UndoEntry::Create{before}}, jb},
      {{editing::UndoEntry::Delete{after}}, ja},
      {{editing::UndoEntry::Update{before, after}}, jb + ja},
      {{paint}, jb + ja + 6 + 16 * 3 + (8 + 4096) + 8},
      {{editing::UndoEntry::TranslateMask{before, after, "mask-1", 5, -2}}, jb + ja + 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.entry.byte_size(), c.cost);
    EXPECT_EQ(c.entry.image_id(), before.image_id);
  }
}

}  // namespace
}  // namespace kestrova::editing
