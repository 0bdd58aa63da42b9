/*
 * Runs whole pulls from a temporary shared folder into a local one: plan_pull lists the items, and
 * execute_pull copies them with several workers and then publishes the manifest. The plan is made
 * before the run, so tests change the share in between to provoke missing or altered files. A
 * manifest in the local folder stands for a complete copy, which is why the failure tests check
 * that it is absent.
 */
#include "kestrova/project_store/mirror_execute.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "kestrova/project_store/workspace.hpp"
#include "support/shared_project.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::mirror {
namespace {
namespace fs = std::filesystem;
using testing::read_bytes;
using testing::shared_project;
using testing::TempDir;
using testing::write_bytes;
using testing::write_shared;

std::vector<std::string> image_paths(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("img_" + std::to_string(i) + ".jpg");
  return out;
}

// Builds the share and plans the pull in the constructor, so changes a test makes to the share
// afterwards are unknown to the plan. The plan points into both temporary folders and is usable
// only while they exist.
struct Download {
  TempDir share, local;
  PullPlan plan;
  explicit Download(std::size_t images) {
    write_shared(share.path(), shared_project(image_paths(images)));
    write_bytes(share / ".kestrova/changes/events-dev_a.jsonl", "{}\n");
    plan = *plan_pull(share.path(), local.path());
  }
  std::expected<PullSummary, PullError> run(const CancelTest& cancel = {}, const PullProgress& progress = {}) {
    return execute_pull(plan, local.path(), 1, false, cancel, progress);
  }
};

TEST(ExecutePull, WorkerCountFollowsTheItems) {
  // One worker per item, but at least 1 and at most 8, so 9 items still get 8.
  for (const auto& [items, workers] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 1}, {1, 1}, {3, 3}, {8, 8}, {9, 8}, {100, 8}})
    EXPECT_EQ(worker_count(items), workers) << items;
}

TEST(ExecutePull, CopiesEverythingPublishesTheManifestAndSkipsOnTheSecondRun) {
  Download d(30);
  // Plain integers are enough only because progress calls must come one at a time, with completed
  // rising by exactly 1.
  std::uint64_t calls = 0, last_completed = 0;
  auto first = d.run({}, [&](std::uint64_t completed, std::uint64_t total, std::uint64_t, const ItemOutcome&) {
    ++calls;
    EXPECT_EQ(total, d.plan.items.size());
    EXPECT_EQ(completed, last_completed + 1);
    last_completed = completed;
  });
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(calls, d.plan.items.size());
  EXPECT_EQ(first->completed, first->total);
  EXPECT_EQ(first->skipped, 0u);
  for (const PullItem& item : d.plan.items) EXPECT_EQ(read_bytes(item.destination), read_bytes(item.source));
  auto local = workspace::read_materialized(d.local.path());
  // Two checks: the read succeeded, and there was something to read.
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->images.size(), 30u);

  auto second = d.run();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->skipped, 30u);  // the images; project files are copied every time
  std::uint64_t project_bytes = 0;
  for (const PullItem& item : d.plan.items)
    if (item.always_copy) project_bytes += fs::file_size(item.source);
  // Skipped images add nothing to bytes; only the items with always_copy do.
  EXPECT_EQ(second->bytes, project_bytes);
}

TEST(ExecutePull, CancelBeforeTheStartCopiesNothing) {
  Download d(5);
  auto result = d.run([] { return true; });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<PullError::Cancelled>());
  // Not even an empty folder may be created before the first cancel test.
  EXPECT_TRUE(fs::is_empty(d.local.path()));
}

TEST(ExecutePull, TheFirstErrorWinsAndStopsProgressUnlessCancelled) {
  Download d(40);
  // Removed after planning, so the failure arises while the workers are copying.
  fs::remove(d.share / "images/img_2.jpg");
  std::atomic<std::uint64_t> calls = 0;
  auto failed = d.run({}, [&](auto...) { ++calls; });
  ASSERT_FALSE(failed);
  const auto* e = failed.error().get_if<PullError::Copy>();
  ASSERT_NE(e, nullptr) << failed.error().to_string();
  EXPECT_EQ(e->path, d.share / "images/img_2.jpg");
  // The failed item is never reported as completed, so the count stays below the total.
  EXPECT_LT(calls.load(), d.plan.items.size());
  EXPECT_FALSE(fs::exists(workspace::manifest_path(d.local.path())));

  // Cancelled once the error was met: the cancellation is the answer.
  std::atomic<int> asked = 0;
  // The image is still missing, and the cancel test turns true from its third call on, so an error
  // and a cancellation compete.
  auto cancelled = execute_pull(d.plan, d.local.path(), 1, false, [&] { return ++asked > 2; }, {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<PullError::Cancelled>());
}

TEST(ExecutePull, AGoneOptionalFileIsSkippedAndTheOlderLayoutDropsAStaleManifest) {
  Download d(3);
  fs::remove(d.share / ".kestrova/changes/events-dev_a.jsonl");
  auto result = d.run();
  ASSERT_TRUE(result) << result.error().to_string();
  // The missing events file counts as skipped, and the manifest is published all the same.
  EXPECT_EQ(result->skipped, 1u);
  ASSERT_TRUE(fs::exists(workspace::manifest_path(d.local.path())));

  // The shared folder now in the older layout: the copy's manifest would name files that are
  // not current any more.
  fs::remove(workspace::manifest_path(d.share.path()));
  write_bytes(d.share / ".kestrova/workspace/materialized/images.jsonl", "");
  write_bytes(d.share / ".kestrova/workspace/materialized/annotations.jsonl", "");
  // Planned again, because the first plan still carries the manifest that the share no longer has.
  auto older = plan_pull(d.share.path(), d.local.path());
  ASSERT_TRUE(older);
  auto again = execute_pull(*older, d.local.path(), 1, false, {}, {});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(fs::exists(workspace::manifest_path(d.local.path())));
}

TEST(ExecutePull, AGenerationFileChangedAfterPlanningIsNotPublished) {
  Download d(2);
  const fs::path images = workspace::workspace_folder(d.share.path()) / d.plan.manifest->images.path;
  // One added newline is enough to change the checksum the manifest recorded for this file.
  write_bytes(images, read_bytes(images) + "\n");
  auto result = d.run();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find("checksum mismatch"), std::string::npos);
  EXPECT_FALSE(fs::exists(workspace::manifest_path(d.local.path())));
}

}  // namespace
}  // namespace kestrova::project_store::mirror
