/*
 * Checks when storage cleaning removes an item and when it skips it, inside a scratch app folder.
 * The first three tests put files, a registered job or a held slot in place, hand an item id to
 * clean_item and read back its status, reason or freed bytes. Busy marks live in the AppState, so
 * a test drops its mark before asking again to reach the next reason. The last test only plans a
 * category, under a changed TMPDIR and working folder that it puts back.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/storage/cleanup.hpp"
#include "commands/storage/plans.hpp"
#include "commands/storage/summary.hpp"
#include "commands/sync/jobs.hpp"
#include "kestrova/segmenter/registry.hpp"
#include "project/app_state.hpp"
#include "support/fake_app.hpp"
#include "support/storage_fixture.hpp"

namespace kestrova::desktop::commands::storage {
namespace {
namespace fs = std::filesystem;
using testing::write_text;

class Cleanup : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  std::shared_ptr<state::AppState> state = testing::make_state(dir.path() / "app");
  test::FakeApp app;
};

TEST_F(Cleanup, ModelsThatAreGoneOrBusy) {
  const std::string known = fmt::format("model:{}", kestrova::segmenter::registry::models()[0].id);
  const auto job = state->segmenter_jobs.register_job();
  // The job is already registered here, so this also shows that an unknown model is reported as
  // gone before busy is considered.
  EXPECT_EQ(clean_item(app, *state, "model:nope").reason, std::string(kModelGoneReason));
  const auto busy = clean_item(app, *state, known);
  EXPECT_EQ(busy.status, CleanupItemStatus::Skipped);
  EXPECT_EQ(busy.reason, std::string(kModelBusyReason));
  state->segmenter_jobs.remove(job.job_id);
  EXPECT_EQ(clean_item(app, *state, known).reason, std::string(kModelNotInstalledReason));
}

TEST_F(Cleanup, EmbeddingsGoWhole) {
  write_text(dir.path() / "app/embeddings/sam/a.bin", std::string(300, 'e'));
  write_text(dir.path() / "app/embeddings/sam/b.bin", std::string(700, 'e'));
  const auto report = measure_storage(app, *state);
  ASSERT_EQ(report.items.size(), 1u);
  EXPECT_EQ(report.items[0].id, kEmbeddings);
  // 300 + 700 bytes from the two files, reported as a single item.
  EXPECT_EQ(report.items[0].bytes, 1000u);
  const auto done = clean_item(app, *state, kEmbeddings);
  EXPECT_EQ(done.status, CleanupItemStatus::Cleaned);
  EXPECT_EQ(done.freed_bytes, 1000u);
  EXPECT_FALSE(fs::exists(dir.path() / "app/embeddings"));
}

TEST_F(Cleanup, ACopyWhoseSyncRunsIsSkippedUntouched) {
  const auto copy = testing::add_copy_record(state->app_data_dir);
  write_text(fs::path(copy.local_root) / "images/a.jpg", "1234");
  const std::string id = "mirror:" + copy.project_id.to_string();
  {
    // The slot a running download holds.
    auto download = sync::SyncSlot::acquire(state, copy.project_id);
    ASSERT_TRUE(download.has_value());
    const auto busy = clean_item(app, *state, id);
    EXPECT_EQ(busy.status, CleanupItemStatus::Skipped);
    EXPECT_EQ(busy.reason, std::string(kCopyBusyReason));
    EXPECT_TRUE(fs::exists(fs::path(copy.local_root) / "images/a.jpg"));
  }
  // No committed records: the unsent work cannot be confirmed.
  EXPECT_EQ(clean_item(app, *state, id).reason, std::string(kCopyUnsentUnknownReason));
  // A refused cleaning must leave no claim behind, since a held key turns away the next sync of
  // that project.
  EXPECT_FALSE(state->sync_slots.held(copy.project_id.to_string()));
}

TEST_F(Cleanup, AnEmptyTmpdirNeverNamesTheWorkingFolder) {
  // The value is copied because setenv may invalidate the pointer; the pointer itself is only
  // tested later, to tell unset from empty.
  const char* saved = std::getenv("TMPDIR");
  const std::string kept = saved ? saved : "";
  const fs::path before = fs::current_path();
  // The bait: an empty TMPDIR taken as a relative path would lead to this old file in the working
  // folder.
  testing::write_aged(dir.path() / "kestrova-ort-profiles/old.json", "old", platform::time::now(),
                      std::chrono::hours(5));
  fs::current_path(dir.path());
  ::setenv("TMPDIR", "", 1);
  const Env env = snapshot_env(*state, std::nullopt);
  const auto plan = plan_category(kOrtProfiles, env, {});
  // The working folder and TMPDIR belong to the whole process, so both are restored before
  // anything is checked.
  fs::current_path(before);
  if (saved) ::setenv("TMPDIR", kept.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_EQ(env.temp_dir, fs::path("/tmp"));
  // Two parents up from a profile file is the temp folder. The loop also passes with no entries,
  // as the contents of /tmp vary by machine.
  for (const auto& entry : plan->entries) EXPECT_NE(entry.path.parent_path().parent_path(), dir.path());
  for (const auto& root : plan->roots) EXPECT_EQ(root, fs::path("/tmp/kestrova-ort-profiles"));
  EXPECT_TRUE(fs::exists(dir.path() / "kestrova-ort-profiles/old.json"));
}

}  // namespace
}  // namespace kestrova::desktop::commands::storage
