/*
 * Runs adopt_merge_locally on real folders and checks what it leaves on disk, the result it
 * returns and the progress it reports. A scratch directory holds three sibling roots: the
 * application's own data, the local project and the shared one. Each test fills these roots,
 * builds a SyncMerge by hand and passes it through the fixture's adopt helper, which stores the
 * progress for later comparison. The checks then read back conflict records, the committed corpus,
 * mask tiles and image files. Image files must be in place before adopt is called, because whether
 * an image is fetched depends on what both roots hold.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "kestrova/project_store/conflict_records.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "kestrova/sync/adoption.hpp"
#include "kestrova/sync/errors.hpp"
#include "kestrova/sync/masks.hpp"
#include "kestrova/sync/progress.hpp"
#include "support/files.hpp"

namespace kestrova::sync {
namespace {
namespace fs = std::filesystem;
namespace ws = project_store::workspace;
namespace conflicts = project_store::conflicts;
using testing::box_on;
using testing::image;
using testing::mask_on;
using testing::read_text;
using testing::write_text;

// One progress call in a form that outlives it: the path is an owned string, and an empty path
// becomes nullopt. The defaulted equality lets whole sequences be compared at once.
struct Report {
  SyncPhase phase;
  std::uint64_t done, total;
  std::optional<std::string> path;
  friend bool operator==(const Report&, const Report&) = default;
};

// Both roots start with the same project file and no committed corpus, so a generation found in
// the local root afterwards came from the adoption. A test that edits `file` must write it out
// again before the change reaches a root.
class Adoption : public ::testing::Test {
 protected:
  void SetUp() override {
    file = testing::project_file();
    ASSERT_TRUE(project_store::project::write_project_file(local(), file));
    ASSERT_TRUE(project_store::project::write_project_file(remote(), file));
  }
  fs::path app() const { return dir.path() / "app"; }
  fs::path local() const { return dir.path() / "local"; }
  fs::path remote() const { return dir.path() / "remote"; }
  // Clears the earlier reports first, so a test may adopt twice and see only the second run. An
  // empty `cancel` means the test never asks to stop.
  std::expected<LocalAdoption, domain::ErrorEnvelope> adopt(const SyncMerge& merge, CancelTest cancel = {}) {
    reports.clear();
    return adopt_merge_locally(app(), file.project_id, local(), remote(), merge,
                               {cancel, [&](const platform::work::Progress& p) {
                                  std::optional<std::string> path;
                                  if (!p.path.empty()) path = std::string(p.path);
                                  reports.push_back({phase_of(p.phase), p.done, p.total, std::move(path)});
                                }});
  }
  // Filters by phase but keeps arrival order, which the progress tests depend on when they compare
  // by index.
  std::vector<Report> of(SyncPhase phase) const {
    std::vector<Report> out;
    for (const auto& r : reports)
      if (r.phase == phase) out.push_back(r);
    return out;
  }
  testing::ScratchDir dir;
  project_store::project::ProjectFile file;
  std::vector<Report> reports;
};

// The record written beforehand stands for a conflict from an earlier adoption. This merge lists
// no conflicts, so the old record has to disappear even though its image is still part of the
// corpus.
TEST_F(Adoption, AMergeWithoutConflictsCommitsItAndRemovesEveryRecord) {
  const auto a = image("a.jpg");
  ASSERT_TRUE(conflicts::write_conflict(app(), file.project_id, {a, {}, true}));
  SyncMerge merge;
  merge.images = {a};
  merge.annotations = {box_on(a.id)};
  auto adopted = adopt(merge);
  ASSERT_TRUE(adopted) << adopted.error().message;
  EXPECT_TRUE(conflicts::read_conflicts(app(), file.project_id).empty());
  auto corpus = ws::read_materialized(local());
  // Two layers are checked: the read itself may fail, and a successful read may still find no
  // corpus.
  ASSERT_TRUE(corpus && *corpus);
  EXPECT_EQ((*corpus)->images, merge.images);
  EXPECT_EQ((*corpus)->annotations, merge.annotations);
}

TEST_F(Adoption, AConflictKeepsTheLocalVersionAndRecordsTheSharedOne) {
  auto mine = image("a.jpg", 4);
  auto theirs = image("a.jpg", 6);
  // A conflict is two versions of one image, so both records need the same id. Their revisions, 4
  // and 6, keep them distinguishable in the checks below.
  theirs.id = mine.id;
  const auto other = image("b.jpg");
  SyncMerge merge;
  merge.images = {theirs, other};
  merge.annotations = {box_on(theirs.id), box_on(other.id)};
  const auto local_box = box_on(mine.id);
  // The merge itself carries the shared version in its images and annotations; the conflict entry
  // supplies the local version that adoption has to put back in its place.
  merge.conflicts = {SyncConflict{mine, {local_box}, theirs, {merge.annotations[0]}}};
  auto adopted = adopt(merge);
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(adopted->complete);
  const auto records = conflicts::read_conflicts(app(), file.project_id);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].image, theirs);
  EXPECT_TRUE(records[0].masks_complete);  // no masks: complete, and no mask folder
  EXPECT_FALSE(fs::exists(conflicts::conflict_masks_dir(app(), file.project_id)));
  auto corpus = ws::read_materialized(local());
  ASSERT_TRUE(corpus && *corpus);
  // The local record takes the position the shared one had in the merge, and the image without a
  // conflict stays where it was.
  EXPECT_EQ((*corpus)->images, (std::vector<domain::ImageRecord>{mine, other}));
  // One box for each image: the shared box of the conflicted image was replaced by local_box, not
  // kept beside it.
  EXPECT_EQ((*corpus)->annotations.size(), 2u);
  EXPECT_TRUE(std::ranges::find((*corpus)->annotations, local_box) != (*corpus)->annotations.end());
}

// The two masks go to different places. The conflicted image's tile is stored with the conflict
// records under the application root, while the tile of the image taken from the share goes into
// the local workspace.
TEST_F(Adoption, ConflictMasksAndTakenMasksAreCopied) {
  auto mine = image("a.jpg", 4), theirs = mine;
  theirs.revision = 6;
  const auto taken = image("t.jpg");
  write_text(remote() / ".kestrova/workspace/masks/cm/0_0.bin", "conflict tile");
  write_text(remote() / ".kestrova/workspace/masks/tm/0_0.bin", "taken tile");
  SyncMerge merge;
  merge.images = {theirs, taken};
  merge.annotations = {mask_on(theirs.id, "cm"), mask_on(taken.id, "tm")};
  merge.taken_remote = {merge.annotations[1]};
  merge.conflicts = {SyncConflict{mine, {}, theirs, {merge.annotations[0]}}};
  auto adopted = adopt(merge);
  ASSERT_TRUE(adopted);
  // Only the taken mask is counted; the tile copied for the conflict record does not raise this
  // number.
  EXPECT_EQ(adopted->mask_files_copied, 1u);
  EXPECT_EQ(read_text(conflicts::conflict_masks_dir(app(), file.project_id) / "cm/0_0.bin"), "conflict tile");
  EXPECT_EQ(read_text(local() / ".kestrova/workspace/masks/tm/0_0.bin"), "taken tile");
  EXPECT_FALSE(fs::exists(local() / ".kestrova/workspace/masks/cm"));
}

// Six images cover the cases: a filled local file is kept, an empty or missing one is fetched, and
// one that is absent on the share, leaves the images folder or is a symbolic link is skipped. That
// gives two fetches.
TEST_F(Adoption, FetchesOnlyMissingOrEmptyImagesInsideTheRoot) {
  const auto present = image("present.jpg"), empty = image("empty.jpg"), missing = image("sub/missing.jpg"),
             absent_there = image("absent.jpg"), escaping = image("../outside.jpg"), linked = image("linked.jpg");
  write_text(local() / "images/present.jpg", "local");
  write_text(local() / "images/empty.jpg", "");
  // The shared present.jpg differs from the local one, so an unwanted overwrite would show in the
  // text read back.
  for (const char* name : {"present.jpg", "empty.jpg", "sub/missing.jpg"})
    write_text(remote() / "images" / name, fmt::format("remote {}", name));
  // This is where "../outside.jpg" leads from the shared images folder. The file exists, so its
  // absence locally afterwards cannot be explained by a missing source.
  write_text(remote() / "outside.jpg", "never");
  write_text(dir.path() / "secret", "private key");
  fs::create_symlink(dir.path() / "secret", remote() / "images/linked.jpg");
  SyncMerge merge;
  merge.images = {present, empty, missing, absent_there, escaping, linked};
  auto adopted = adopt(merge);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->images_fetched, 2u);
  EXPECT_TRUE(adopted->complete);  // an image absent on the share does not lower it
  EXPECT_EQ(read_text(local() / "images/present.jpg"), "local");
  EXPECT_EQ(read_text(local() / "images/empty.jpg"), "remote empty.jpg");
  EXPECT_EQ(read_text(local() / "images/sub/missing.jpg"), "remote sub/missing.jpg");
  EXPECT_FALSE(fs::exists(local() / "outside.jpg"));
  EXPECT_FALSE(fs::exists(local() / "images/linked.jpg"));
}

TEST_F(Adoption, AnEscapingImagesFolderFetchesNothingAndIsComplete) {
  // Only the local project file gets the escaping path; the shared one keeps what SetUp wrote. The
  // two roots are siblings, so the path leads to the same folder from either, and the image placed
  // there could be found if the path were followed.
  file.source.images_path = "../elsewhere";
  ASSERT_TRUE(project_store::project::write_project_file(local(), file));
  SyncMerge merge;
  merge.images = {image("a.jpg")};
  write_text(dir.path() / "elsewhere/a.jpg", "x");
  auto adopted = adopt(merge);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->images_fetched, 0u);
  EXPECT_TRUE(adopted->complete);
}

// No image exists in either root, so all 1000 are candidates and are reported although none can be
// fetched. The step is 1000 / 200 = 5, which gives 200 reports and a closing one without a path.
TEST_F(Adoption, ImageProgressEveryFifthOfAThousandThenOnceMore) {
  SyncMerge merge;
  for (int i = 0; i < 1000; ++i) merge.images.push_back(image(fmt::format("img{:04}.jpg", i)));
  auto adopted = adopt(merge);
  ASSERT_TRUE(adopted);
  const auto copying = of(SyncPhase::Copying);
  ASSERT_EQ(copying.size(), 201u);
  for (std::size_t k = 0; k < 200; ++k) {
    EXPECT_EQ(copying[k].done, 5 * (k + 1));
    EXPECT_EQ(copying[k].total, 1000u);
    // The path is that of the candidate just counted: at k = 0 the count is 5 and the name is
    // img0004.jpg.
    EXPECT_EQ(copying[k].path, fmt::format("img{:04}.jpg", 5 * (k + 1) - 1));
  }
  EXPECT_EQ(copying[200], (Report{SyncPhase::Copying, 1000, 1000, std::nullopt}));

  // A cancel before a candidate stops there and makes the adoption incomplete.
  int asked = 0;
  // The fourth question is answered with yes. The call still returns a value, and only `complete`
  // tells that it stopped early.
  auto stopped = adopt(merge, [&] { return ++asked > 3; });
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->complete);
}

// A large project's look for missing files runs on several threads: the candidates, their
// order and the progress must be those of one pass over the records.
TEST_F(Adoption, ALargeProjectFindsTheSameCandidatesInTheirOrder) {
  SyncMerge merge;
  std::vector<std::string> expected;
  // Every eleventh name leaves the images folder and is no candidate. Of the rest, multiples of 3
  // have a filled local file; the others are expected, some of them with an empty local file. That
  // makes 4545 - 1515 = 3030 candidates.
  for (int i = 0; i < 5000; ++i) {
    const std::string name =
        i % 11 == 0 ? fmt::format("../out{:04}.jpg", i) : fmt::format("d{}/img{:04}.jpg", i % 7, i);
    merge.images.push_back(image(name));
    if (i % 11 == 0) continue;
    write_text(remote() / "images" / name, "remote");
    if (i % 3 == 0) {
      write_text(local() / "images" / name, "local");
    } else {
      if (i % 5 == 0) write_text(local() / "images" / name, "");
      expected.push_back(name);
    }
  }
  auto adopted = adopt(merge);
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(adopted->complete);
  EXPECT_EQ(adopted->images_fetched, expected.size());
  const auto copying = of(SyncPhase::Copying);
  // With 3030 candidates the division gives a step of 15, and so 202 regular reports, because
  // rounding down can push the number above 200. The lower bound of 1 keeps the step usable for
  // fewer than 200 candidates.
  const std::size_t n = expected.size(), step = std::max<std::size_t>(n / 200, 1);
  std::vector<Report> wanted;
  for (std::size_t i = step; i <= n; i += step) wanted.push_back({SyncPhase::Copying, i, n, expected[i - 1]});
  // Covers a count that the step does not divide, where the last candidate is reported as well.
  // 3030 is a multiple of 15, so the present numbers do not take this branch.
  if (n % step != 0) wanted.push_back({SyncPhase::Copying, n, n, expected[n - 1]});
  wanted.push_back({SyncPhase::Copying, n, n, std::nullopt});
  EXPECT_EQ(copying, wanted);
  for (int i = 0; i < 5000; ++i) {
    if (i % 11 == 0) continue;
    EXPECT_EQ(read_text(local() / "images" / fmt::format("d{}/img{:04}.jpg", i % 7, i)),
              i % 3 == 0 ? "local" : "remote")
        << i;
  }
}

TEST_F(Adoption, AFailedConflictWriteEndsTheAdoption) {
  fs::create_directories(conflicts::conflicts_dir(app(), file.project_id).parent_path());
  // A regular file in the place of the conflicts folder makes writing a record fail without
  // relying on permissions.
  write_text(conflicts::conflicts_dir(app(), file.project_id), "a file where the folder goes");
  const auto a = image("a.jpg");
  SyncMerge merge;
  merge.images = {a};
  merge.conflicts = {SyncConflict{a, {}, a, {}}};
  auto adopted = adopt(merge);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().code, kConflictWriteFailedCode);
  // The local root had no generation before, and there must be none now: a failed conflict record
  // may not be followed by a commit that would hide the shared version. A manifest that cannot be
  // read also counts as none here.
  EXPECT_FALSE(ws::read_generation_manifest(local()).value_or(std::nullopt));
}

}  // namespace
}  // namespace kestrova::sync
