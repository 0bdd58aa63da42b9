/*
 * Checks when an index file is reused, when it is rebuilt and what remains in its folder
 * afterwards. A BuiltIndex keeps one path for its whole life, so a second build on the same object
 * meets the file the first one left. Reuse needs the same source generation, the current schema
 * version, a metadata row and no edits since the last build; otherwise the index is built again.
 * The tests tell the cases apart by giving the second build different records, then reading the
 * rows, the projection revision and the folder's file names.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "index_fixtures.hpp"
#include "kestrova/platform/log.hpp"

namespace kestrova::project_store::index {
namespace {

namespace fs = std::filesystem;
using testing::BuiltIndex;
using testing::image_at_path;

std::vector<std::string> names_in(const fs::path& folder) { return testing::list_names(folder); }

// Matches the part anywhere in the name, so the side files of a database are counted along with it
// when their names contain the part.
std::size_t count_with(const std::vector<std::string>& names, std::string_view part) {
  return static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.find(part) != std::string::npos; }));
}

TEST(IndexBuild, EmptyProjectGivesOnlyTheMetadataRow) {
  BuiltIndex idx;
  idx.build({}, {}, {});
  EXPECT_EQ(idx.revision(), 1u);
  // Counts cannot be negative, so a sum of 0 means that each of the three tables is empty.
  EXPECT_EQ(idx.scalar("SELECT COUNT(*) FROM images") + idx.scalar("SELECT COUNT(*) FROM classes") +
                idx.scalar("SELECT COUNT(*) FROM annotations"),
            0);
  // The folder must hold the index alone, with no write-ahead log, shared-memory file or building
  // file next to it.
  EXPECT_EQ(names_in(idx.path.parent_path()), std::vector<std::string>{idx.path.filename().string()});
}

// The approval time is stored in milliseconds, and an image without one gets 0, not NULL. A
// missing content hash, by contrast, is NULL: only "a.jpg" has none, hence the count of 1.
TEST(IndexBuild, RowsCarryCountsStatusKeysAndApprovalMillis) {
  BuiltIndex idx;
  auto a = image_at_path("a.jpg", domain::WorkflowStatus::NeedsChanges);
  auto b = image_at_path("b.jpg", domain::WorkflowStatus::Approved, 1700000000123);
  b.content_hash = "abc";
  idx.build({a, b}, {testing::box_on(a, 0), testing::box_on(a, 1), testing::box_on(b, 2)});
  EXPECT_EQ(idx.scalar("SELECT annotation_count FROM images WHERE relative_path = 'a.jpg'"), 2);
  EXPECT_EQ(idx.scalar("SELECT approved_at FROM images WHERE relative_path = 'b.jpg'"), 1700000000123);
  EXPECT_EQ(idx.scalar("SELECT approved_at FROM images WHERE relative_path = 'a.jpg'"), 0);
  EXPECT_EQ(idx.scalar("SELECT COUNT(*) FROM images WHERE workflow_status = 'needsChanges' AND split = 'unassigned'"), 1);
  EXPECT_EQ(idx.scalar("SELECT COUNT(*) FROM images WHERE content_hash IS NULL"), 1);
  EXPECT_EQ(idx.scalar("SELECT COUNT(*) FROM classes"), 3);
}

TEST(IndexBuild, UnchangedProjectIsReusedWithoutTouchingTheFile) {
  BuiltIndex idx;
  const auto image = image_at_path("a.jpg");
  idx.build({image});
  // This membership is in the index file but not in the records given to build, so it survives
  // only if the file is not rebuilt. It also shows that setting a membership does not count as an
  // edit that forces a rebuild.
  ASSERT_TRUE(ProjectIndex::set_review_set_membership(idx.path, {{image.id, domain::ReviewSetId::generate()}}));
  // Read after the membership write, so the comparison covers the second build alone.
  const auto before = idx.revision();
  idx.build({});  // different records, same generation: the file is trusted as it is
  EXPECT_EQ(idx.revision(), before);
  EXPECT_EQ(idx.scalar("SELECT COUNT(*) FROM images WHERE review_set_id IS NOT NULL"), 1);
}

TEST(IndexBuild, RebuildsCarryingTheRevisionWhenEditedOrGenerationOrVersionChanged) {
  // The change runs between two builds, and generation is what the second build is given. All rows
  // but one keep "gen-1", so there the change alone must cause the rebuild.
  struct Case {
    const char* name;
    std::function<void(BuiltIndex&)> change;
    std::string generation;
  };
  // The first row updates an empty list of images, and even that marks the file as edited.
  const std::vector<Case> cases = {
      {"edited", [](BuiltIndex& i) { ASSERT_TRUE(ProjectIndex::update_images_projection(i.path, {})); }, "gen-1"},
      {"new generation", [](BuiltIndex&) {}, "gen-2"},
      {"schema version",
       [](BuiltIndex& i) {
         auto db = ProjectIndex::connect(i.path);
         // The row has an effect only while this number differs from kSchemaVersion.
         ASSERT_TRUE(db->execute_batch("UPDATE metadata SET schema_version = 3"));
       },
       "gen-1"},
      {"no metadata row",
       [](BuiltIndex& i) {
         auto db = ProjectIndex::connect(i.path);
         ASSERT_TRUE(db->execute_batch("DELETE FROM metadata"));
       },
       "gen-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltIndex idx;
    idx.build({image_at_path("old.jpg")});
    c.change(idx);
    // Taken after the change, since the change may itself affect the stored revision. The rebuild
    // must continue from this value, so that a revision seen earlier is not given to different
    // contents.
    const std::uint64_t previous = ProjectIndex::previous_projection_revision(idx.path);
    idx.build({image_at_path("new.jpg")}, {}, testing::three_classes(), c.generation);
    EXPECT_EQ(idx.revision(), previous + 1);
    EXPECT_EQ(idx.scalar("SELECT COUNT(*) FROM images WHERE relative_path = 'new.jpg'"), 1);
    // The rebuild clears the mark; otherwise every later open would rebuild again.
    EXPECT_EQ(idx.scalar("SELECT edited FROM metadata"), 0);
    // Only the new index remains: the stale file of the swap and its side files are gone.
    const auto names = names_in(idx.path.parent_path());
    EXPECT_EQ(count_with(names, ".stale-"), 0u);
    EXPECT_EQ(count_with(names, ".building."), 0u);
  }
}

TEST(IndexBuild, DamagedFileIsQuarantinedAndRebuiltFromRevisionOne) {
  BuiltIndex idx;
  idx.build({image_at_path("a.jpg")});
  // Raises the revision above 1, so that finding 1 after the rebuild proves the count started
  // again and was not carried over.
  ASSERT_TRUE(ProjectIndex::update_class_color(idx.path, 0, "#000000"));
  ASSERT_GT(idx.revision(), 1u);
  testing::write_bytes(idx.path, std::string(8192, '\x5a'));
  // A leftover log belongs to the damaged database and must not end up beside the new index or the
  // quarantined copy.
  testing::write_bytes(sidecar(idx.path, kWalSuffix), "junk");

  platform::log::ScopedCapture capture;
  idx.build({image_at_path("b.jpg")});
  const auto warnings = capture.sink().find(kQuarantineWarning);
  ASSERT_EQ(warnings.size(), 1u);
  // The order of the fields is fixed too: the error first, then the path.
  EXPECT_EQ(warnings[0].fields.at(0).first, "error");
  EXPECT_EQ(warnings[0].fields.at(0).second, "local project index failed: file is not a database");
  EXPECT_EQ(warnings[0].fields.at(1).second, idx.path.string());
  EXPECT_EQ(idx.revision(), 1u);

  const auto names = names_in(idx.path.parent_path());
  ASSERT_EQ(count_with(names, ".corrupt-"), 1u);
  const auto corrupt = *std::find_if(names.begin(), names.end(), [](auto& n) { return n.find(".corrupt-") != n.npos; });
  // The damaged file is moved aside byte for byte, so its contents can still be examined.
  EXPECT_EQ(testing::read_bytes(idx.path.parent_path() / corrupt), std::string(8192, '\x5a'));
  // Searches for the word without its punctuation, so a "-wal" file named after the quarantined
  // copy would raise the count to 2.
  EXPECT_EQ(count_with(names, "corrupt") , 1u) << "the quarantined copy keeps no side files";
}

TEST(IndexBuild, PruneKeepsOnlyTheNewestQuarantinedFileOfTheProject) {
  BuiltIndex idx;
  const fs::path folder = idx.path.parent_path();
  const std::string stem = idx.project.to_string();
  // Has the form of a quarantined file but belongs to another project id, so pruning must pass it
  // over.
  const std::string other = domain::ProjectId::generate().to_string() + ".corrupt-01ARZ3NDEKTSV4RRFFQ69G5FAV.sqlite";
  testing::write_bytes(folder / other, "other project");
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 3; ++i) {
    const fs::path p = folder / (stem + ".corrupt-old" + std::to_string(i) + ".sqlite");
    testing::write_bytes(p, "old");
    // The files become 3, 2 and 1 hours old, so all of them are older than the one this test's
    // build puts into quarantine.
    fs::last_write_time(p, now - std::chrono::hours(3 - i));
  }
  testing::write_bytes(idx.path, "not a database");
  idx.build({});
  const auto names = names_in(folder);
  EXPECT_EQ(count_with(names, stem + ".corrupt-"), 1u);
  EXPECT_EQ(count_with(names, stem + ".corrupt-old"), 0u) << "the newest one is the file just quarantined";
  EXPECT_EQ(count_with(names, other), 1u);
}

TEST(IndexBuild, OrphanAnnotationFailsTheBuildAndLeavesTheOldIndex) {
  BuiltIndex idx;
  idx.build({image_at_path("kept.jpg")});
  const auto before = idx.revision();
  // Never handed to the build as an image, so the box on it refers to a row that does not exist.
  const auto ghost = image_at_path("ghost.jpg");
  // Called directly because BuiltIndex::build asserts success. The new generation prevents reuse,
  // which would skip the records and hide the error.
  auto built = ProjectIndex::open_or_rebuild_with_progress(idx.path, idx.project, "gen-2", testing::three_classes(),
                                                           std::vector{image_at_path("x.jpg")},
                                                           std::vector{testing::box_on(ghost, 0)});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(), "local project index failed: FOREIGN KEY constraint failed");
  EXPECT_EQ(idx.revision(), before);
  EXPECT_EQ(idx.scalar("SELECT COUNT(*) FROM images WHERE relative_path = 'kept.jpg'"), 1);
  // The new index is prepared under a separate name and takes the place of the old one only when
  // complete. That is why the failure leaves "kept.jpg" readable.
  EXPECT_TRUE(fs::exists(building_path(idx.path)));
  // The next build deletes the leftover before it starts.
  idx.build({image_at_path("x.jpg")}, {}, testing::three_classes(), "gen-2");
  EXPECT_FALSE(fs::exists(building_path(idx.path)));
}

TEST(IndexBuild, FolderThatCannotBeCreatedIsADirectoryError) {
  testing::TempDir dir;
  testing::write_bytes(dir / "indexes", "a file where the folder should be");
  const auto project = domain::ProjectId::generate();
  auto built = ProjectIndex::open_or_rebuild_with_progress(dir / "indexes" / "p.sqlite", project, "g", {}, {}, {});
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().to_string().starts_with("failed to create directory ")) << built.error().to_string();
}

TEST(IndexBuild, LegacyGenerationIsReusedLikeAnyOther) {
  BuiltIndex idx;
  idx.build({image_at_path("a.jpg")}, {}, testing::three_classes(), std::string(kLegacySourceGeneration));
  // Passes no images, so the one row that remains can only come from the first build.
  idx.build({}, {}, testing::three_classes(), std::string(kLegacySourceGeneration));
  EXPECT_EQ(idx.scalar("SELECT COUNT(*) FROM images"), 1);
  EXPECT_EQ(idx.revision(), 1u);
}

// A revision of 0 stands for "nothing to continue from": the build that follows adds one and
// starts at 1.
TEST(IndexBuild, PreviousRevisionIsZeroForMissingOrUnreadableFiles) {
  testing::TempDir dir;
  EXPECT_EQ(ProjectIndex::previous_projection_revision(dir / "none.sqlite"), 0u);
  testing::write_bytes(dir / "junk.sqlite", "junk");
  EXPECT_EQ(ProjectIndex::previous_projection_revision(dir / "junk.sqlite"), 0u);
  // Asking for the revision must not create the file, which SQLite can do when it opens a path
  // that does not exist.
  EXPECT_FALSE(fs::exists(dir / "none.sqlite"));
}

}  // namespace
}  // namespace kestrova::project_store::index
