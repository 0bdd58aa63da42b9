/*
 * Checks what storage cleaning relies on before it touches anything: the reason that blocks a
 * local copy, the claim that keeps cleaning and sync apart, the snapshot of folders and busy
 * state, and the choice of temp folder. SlotGuard and SyncSlot claim project ids in the same
 * SlotSet of the state, so whichever comes first shuts the other out until it is released. The
 * snapshot copies those keys into an Env, and mirror_block_reason decides from an Env and one
 * entry alone.
 */
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/storage/env.hpp"
#include "commands/sync/jobs.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "paths/temp_folder.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "support/fake_app.hpp"
#include "support/storage_fixture.hpp"

namespace kestrova::desktop::commands::storage {
namespace {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;

// An empty unsent count means unknown, which blocks a copy, whereas 0 means nothing is waiting to
// be sent. Each entry gets a fresh project id, so rows cannot match one another.
sync::MirrorStorageEntry entry_of(mirror::PullState pull, std::optional<std::uint64_t> unsent) {
  sync::MirrorStorageEntry e;
  e.link.project_id = domain::ProjectId::generate();
  e.link.pull_state = pull;
  e.unsent_image_count = unsent;
  e.size_bytes = 10;
  return e;
}

TEST(MirrorBlockReason, FirstRuleThatAppliesWins) {
  using P = mirror::PullState;
  struct Case {
    bool busy;
    bool open;
    P pull;
    std::optional<std::uint64_t> unsent;
    // Empty when nothing blocks the copy.
    std::optional<std::string_view> reason;
  };
  // The first row breaks several rules at once and later rows take them away in turn, which fixes
  // the order: busy, open, unfinished, unknown count, then known count. In the third row an
  // unfinished pull wins over 3 unsent images.
  const Case cases[] = {
      {true, true, P::InProgress, std::nullopt, kCopyBusyReason},
      {false, true, P::InProgress, std::nullopt, kCopyOpenReason},
      {false, false, P::InProgress, 3, kCopyUnfinishedReason},
      {false, false, P::Complete, std::nullopt, kCopyUnsentUnknownReason},
      {false, false, P::Complete, 1, kCopyUnsentOneReason},
      {false, false, P::Complete, 2, "2 images have saved changes that were not sent to the shared folder yet."},
      {false, false, P::Complete, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto entry = entry_of(c.pull, c.unsent);
    Env env;
    const std::string key = entry.link.project_id.to_string();
    // Some other project is busy in every row, so a rule that only asked whether the set is
    // non-empty would fail the rows that expect another answer.
    env.busy_projects.insert(domain::ProjectId::generate().to_string());
    if (c.busy) env.busy_projects.insert(key);
    if (c.open) {
      env.open_project_id = key;
      env.open_project_root = "/data/open";
    }
    const auto reason = mirror_block_reason(entry, env);
    EXPECT_EQ(reason, c.reason ? std::optional<std::string>(std::string(*c.reason)) : std::nullopt);
  }
}

TEST(SlotGuard, OneClaimPerKeyUntilReleased) {
  state::SlotSet slots;
  auto first = SlotGuard::claim(slots, "prj_A");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(SlotGuard::claim(slots, "prj_A").has_value());
  EXPECT_TRUE(slots.held("prj_A"));
  {
    auto other = SlotGuard::claim(slots, "prj_B");
    EXPECT_TRUE(other.has_value());
  }
  EXPECT_FALSE(slots.held("prj_B"));
  // Moving hands the claim over, and reset then destroys the emptied guard. If that guard still
  // released its key, prj_A would be free while moved believes it holds it.
  SlotGuard moved = std::move(*first);
  first.reset();
  EXPECT_TRUE(slots.held("prj_A"));  // the moved-from guard released nothing
  EXPECT_EQ(moved.key(), "prj_A");
}

TEST(SlotGuard, SharesTheKeysOfASync) {
  testing::ScratchDir dir;
  auto state = testing::make_state(dir.path() / "app");
  const auto project = domain::ProjectId::generate();
  {
    auto guard = SlotGuard::claim(state->sync_slots, project.to_string());
    ASSERT_TRUE(guard.has_value());
    // The sync side is refused by a key claimed through SlotGuard; after the block ends, the same
    // check runs the other way round.
    EXPECT_FALSE(sync::SyncSlot::acquire(state, project).has_value());
  }
  auto slot = sync::SyncSlot::acquire(state, project);
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE(SlotGuard::claim(state->sync_slots, project.to_string()).has_value());
}

TEST(SlotGuard, AHeldClaimRefusesADownloadOfThatProject) {
  testing::ScratchDir dir;
  auto state = testing::make_state(dir.path() / "app");
  const fs::path share = dir.path() / "share";
  auto file = testing::project_file();
  file.source.labels_path = "labels";
  const std::vector<domain::ImageRecord> records{testing::image("img0.jpg")};
  testing::write_text(share / "images/img0.jpg", "jpeg");
  ASSERT_TRUE(project_store::project::write_project_file(share, file));
  // Together with the project file and the image, this makes the share complete enough to be
  // pulled, so the refusal below can only come from the claim.
  ASSERT_TRUE(project_store::workspace::write_materialized(share, records, {}));
  const std::string key = file.project_id.to_string();
  Dispatcher dispatcher{build_command_table(), std::make_shared<test::FakeApp>()};
  dispatcher.manage(state);
  const auto start = [&] {
    auto answer = std::make_shared<test::Answer>();
    dispatch_or_refuse(dispatcher, Call{"sync_pull_start", {{"remoteRoot", share.string()}}, answer});
    return answer->json();
  };
  {
    auto cleanup = SlotGuard::claim(state->sync_slots, key);
    ASSERT_TRUE(cleanup.has_value());
    const auto refused = start();
    EXPECT_EQ(refused["error"]["code"], "sync.already_running") << refused.dump();
    // The refusal comes before any local folder is made for the copy.
    EXPECT_FALSE(fs::exists(dir.path() / "app/mirrors" / key));
  }
  // The same request now succeeds, the claim having ended with the block above.
  const auto started = start();
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The pull runs on in the background and holds the slot until it ends. Waiting, for up to 60 s,
  // keeps the test from finishing while the pull still uses its folders.
  while (state->sync_slots.held(key) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(state->sync_slots.held(key));
}

TEST(Snapshot, FoldersAndBusyStateAtOneMoment) {
  testing::ScratchDir dir;
  auto state = testing::make_state(dir.path() / "app");
  state->sync_slots.claim("prj_busy");
  (void)state->segmenter_jobs.register_job();
  // Taken before the snapshot, so that env.now can be checked without knowing the exact time.
  const auto before = platform::time::now();
  const Env env = snapshot_env(*state, dir.path() / "logs");
  EXPECT_EQ(env.app_data_dir, dir.path() / "app");
  EXPECT_EQ(env.models_dir, dir.path() / "app/models");
  EXPECT_EQ(env.log_dir, dir.path() / "logs");
  // Equality, not membership: the snapshot holds the claimed key and nothing else.
  EXPECT_EQ(env.busy_projects, ProjectKeys{"prj_busy"});
  EXPECT_FALSE(env.open_project_id.has_value());
  EXPECT_FALSE(env.open_project_root.has_value());
  EXPECT_FALSE(env.loaded_model.has_value());
  EXPECT_TRUE(env.segmenter_job_running);
  EXPECT_GE(env.now, before);
}

TEST(Snapshot, ALogFolderTheWindowLayerCannotName) {
  test::FakeApp app;
  const auto missing = log_dir(app);
  // The fake app has no log folder until logs is set, so the first call has to give an error and
  // not an empty path.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, kLogDirUnavailableCode);
  app.logs = "/var/log/k";
  EXPECT_EQ(log_dir(app).value(), fs::path("/var/log/k"));
}

TEST(TempFolder, OnlyAnAbsoluteTmpdirCounts) {
  EXPECT_EQ(paths::usable_temp_dir(nullptr), fs::path("/tmp"));
  EXPECT_EQ(paths::usable_temp_dir(""), fs::path("/tmp"));
  // A relative value would depend on the working folder, so it falls back to /tmp just as an unset
  // or empty one does.
  EXPECT_EQ(paths::usable_temp_dir("scratch"), fs::path("/tmp"));
  EXPECT_EQ(paths::usable_temp_dir("./x"), fs::path("/tmp"));
  EXPECT_EQ(paths::usable_temp_dir("/scratch"), fs::path("/scratch"));
}

}  // namespace
}  // namespace kestrova::desktop::commands::storage
