// Project statistics counted in the local index and over the records in memory must agree.

#include <gtest/gtest.h>

#include "commands/stats/stats.hpp"
#include "kestrova/project_store/index.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"

namespace kestrova::desktop::commands::stats {
namespace {

using domain::image::DatasetSplit;
using domain::QcTag;
using domain::WorkflowStatus;
using editing::OpenProject;

// Five images with five different split and status pairs, and five boxes spread over a, b and d.
// The cases are picked so that counts of boxes, images and tags come apart when a counting rule
// changes.
struct Corpus {
  project_store::project::ProjectFile file = testing::project_file();  // classes 0 "cat", 2 "dog"
  std::vector<domain::ImageRecord> images;
  std::vector<domain::Annotation> annotations;

  Corpus() {
    auto add = [&](std::string path, DatasetSplit split, WorkflowStatus status, std::vector<QcTag> tags,
                   std::vector<domain::ClassId> classes) {
      auto r = testing::image(std::move(path));
      r.split = split;
      r.workflow_status = status;
      r.qc_tags = std::move(tags);
      // One box is made for each listed class, so a class listed twice puts two boxes on one
      // image.
      for (domain::ClassId c : classes) {
        auto a = testing::box_on(r.id);
        a.class_id = c;
        annotations.push_back(a);
      }
      images.push_back(r);
    };
    add("a.jpg", DatasetSplit::Train, WorkflowStatus::Approved, {QcTag::Kind::Duplicate, QcTag::Kind::Blurry},
        {0, 0, 2});
    // Class 7 is not in the project file. Its box still enters the annotation total and makes b an
    // annotated image, but gets no row in countsByClass.
    add("b.jpg", DatasetSplit::Train, WorkflowStatus::Unreviewed, {QcTag::Kind::Blurry}, {7});
    add("c.jpg", DatasetSplit::Test, WorkflowStatus::NeedsChanges, {QcTag::other("glare")}, {});
    add("d.jpg", DatasetSplit::Unassigned, WorkflowStatus::Skipped, {QcTag::Kind::Duplicate}, {2});
    add("e.jpg", DatasetSplit::Validation, WorkflowStatus::InReview, {}, {});
  }

  OpenProject open(const std::filesystem::path& root) const {
    return OpenProject::with_review_sets(root, file, images, annotations,
                                         project_store::review_sets::ReviewSets::empty());
  }
};

// Shared by both calls of answer_for, so the parts of the answer that depend on the user match on
// both sides.
const project_store::identity::UserIdentity kMe = project_store::identity::UserIdentity::make_new();

// Runs the command on a fresh state around the same corpus. Only the presence of an index differs
// between two calls, so a difference in the answers comes from the counting path.
Json answer_for(const Corpus& corpus, const std::filesystem::path& root, bool with_index) {
  testing::ScratchDir app;
  auto state = desktop::testing::make_state(app.path(), nullptr, kMe);
  OpenProject p = corpus.open(root);
  if (with_index) {
    const auto db = root / "index.sqlite";
    auto built = project_store::index::ProjectIndex::open_or_rebuild_with_progress(
        db, corpus.file.project_id, "gen", corpus.file.classes, corpus.images, corpus.annotations);
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    p = std::move(p).with_index(*built);
  }
  *state->open_project.lock_recover() = std::move(p);
  auto stats = project_get_stats(*state);
  EXPECT_TRUE(stats) << (stats ? "" : stats.error().message);
  Json out = to_json(*stats);
  // Left out of the comparison, so the two answers may differ in it.
  out.erase("projectionRevision");
  // The local user's activity time is the moment of the call.
  for (Json& c : out["contributors"]) c.erase("lastActiveAt");
  return out;
}

TEST(ProjectStats, IndexAndMemoryPathsAgree) {
  testing::ScratchDir root;
  const Corpus corpus;
  const Json from_memory = answer_for(corpus, root.path(), false);
  const Json from_index = answer_for(corpus, root.path(), true);
  EXPECT_EQ(from_memory, from_index) << from_memory.dump() << "\n" << from_index.dump();

  EXPECT_EQ(from_memory["imageCount"], 5);
  EXPECT_EQ(from_memory["annotationCount"], 5);  // the undefined class 7 counts here only
  // Images a, b and d have boxes, c and e have none: 3 + 2 = 5.
  EXPECT_EQ(from_memory["annotatedImageCount"], 3);
  EXPECT_EQ(from_memory["emptyImageCount"], 2);
  EXPECT_EQ(from_memory["countsByClass"],
            Json::parse(R"([{"classId":0,"className":"cat","annotationCount":2},
                             {"classId":2,"className":"dog","annotationCount":2}])"));
  // An image counts once under each of its tags: a appears under both blurry and duplicate.
  EXPECT_EQ(from_memory["countsByQcTag"],
            Json::parse(R"([{"tag":"blurry","imageCount":2},{"tag":"duplicate","imageCount":2},
                             {"tag":"other:glare","imageCount":1}])"));
  // Here a counts once despite its two tags, and only e is untagged, hence 4 and not the 5 that
  // the tag rows add up to.
  EXPECT_EQ(from_memory["taggedImageCount"], 4);
  // The grid keeps its zero cells: five images fill five of the 24.
  EXPECT_EQ(from_memory["countsBySplitStatus"].size(), 24U);
  EXPECT_FALSE(from_memory.contains("lastValidation"));
}

TEST(ProjectStats, GridCountsOnlyKnownNames) {
  // Rows for the same cell are added, 3 + 2 = 5. The 9 and the 4 carry a split or a status outside
  // the grid and are dropped, which leaves 5 + 1 = 6 in total.
  const auto cells = split_status_grid({{"train", "approved", 3}, {"train", "approved", 2}, {"elsewhere", "approved", 9},
                                        {"test", "unknown", 4}, {"unassigned", "conflict", 1}});
  ASSERT_EQ(cells.size(), 24U);
  EXPECT_EQ(cells[2].split, "train");
  EXPECT_EQ(cells[2].status, "approved");
  EXPECT_EQ(cells[2].image_count, 5U);
  EXPECT_EQ(cells[23].split, "unassigned");
  EXPECT_EQ(cells[23].status, "conflict");
  EXPECT_EQ(cells[23].image_count, 1U);
  std::uint64_t total = 0;
  for (const auto& c : cells) total += c.image_count;
  EXPECT_EQ(total, 6U);
}

}  // namespace
}  // namespace kestrova::desktop::commands::stats
