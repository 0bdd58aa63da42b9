/*
 * Removes real files under a scratch directory and checks that data outside a plan's roots
 * survives and that the counts come out right. The first six tests hand a small made-up plan to
 * `delete_plan` through the fixture; the last two call `clean_path_category`, which works from a
 * category key, the state and `env`. Fault hooks are set just before a removal and cleared after
 * it, and claimed slots stay held for as long as their guards live.
 */
#include <gtest/gtest.h>

#include "commands/storage/cleanup.hpp"
#include "commands/storage/removal.hpp"
#include "kestrova/platform/fault_injection.hpp"
#include "project/app_state.hpp"
#include "support/storage_fixture.hpp"

namespace kestrova::desktop::commands::storage {
namespace {
namespace fs = std::filesystem;
namespace fault = platform::fault::testing;
using std::chrono::hours;
using testing::write_aged;
using testing::write_text;

class Removal : public ::testing::Test {
 protected:
  void TearDown() override {
    // Runs even after a failed `ASSERT_`, which leaves a test early, so no fault carries over. The
    // observer goes too, since one of them holds a reference to a test's local variable.
    fault::disarm();
    fault::observe({});
  }
  Plan plan_of(std::vector<fs::path> paths) const {
    Plan plan;
    // The only permitted root; it need not be a real folder, which the link test relies on.
    plan.roots = {root};
    for (auto& p : paths) plan.entries.push_back({std::move(p), std::nullopt});
    return plan;
  }
  DeleteOutcome run(const Plan& plan) { return delete_plan(plan, slots, claimed); }

  testing::ScratchDir dir;
  fs::path root = dir.path() / "root";
  fs::path outside = dir.path() / "outside";
  state::SlotSet slots;
  std::vector<SlotGuard> claimed;
};

TEST_F(Removal, APlannedLinkGoesAloneNeverItsTarget) {
  write_text(outside / "keep.txt", "precious");
  fs::create_directories(root);
  fs::create_directory_symlink(outside, root / "link");
  fs::create_symlink(outside / "keep.txt", root / "file-link");
  const auto out = run(plan_of({root / "link", root / "file-link"}));
  EXPECT_EQ(out.removed, 2u);
  EXPECT_EQ(out.freed_bytes, 0u);  // links count nothing
  // `symlink_status` looks at the link itself rather than at its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
  EXPECT_EQ(testing::read_text(outside / "keep.txt"), "precious");
}

TEST_F(Removal, AParentLinkLeadingOutIsRefused) {
  write_text(outside / "sub/keep.txt", "precious");
  fs::create_directories(root);
  fs::create_directory_symlink(outside, root / "way-out");
  // Three ways out: through a link, up by `..`, and a path that is not absolute. All three are
  // counted, so a refusal does not stop the run.
  const auto out = run(plan_of({root / "way-out/sub", root / "..", fs::path("relative")}));
  EXPECT_EQ(out.failures, 3u);
  EXPECT_EQ(out.first_failure, std::string(kOutsideStorage));
  EXPECT_EQ(testing::read_text(outside / "sub/keep.txt"), "precious");
}

TEST_F(Removal, ARootThatIsALinkPermitsNothing) {
  write_text(outside / "old.txt", "precious");
  fs::create_directory_symlink(outside, root);
  // The path is inside `root` by name, but `root` itself leads to `outside`, so the entry is
  // refused.
  const auto out = run(plan_of({root / "old.txt"}));
  EXPECT_EQ(out.failures, 1u);
  EXPECT_EQ(out.first_failure, std::string(kOutsideStorage));
  EXPECT_TRUE(fs::exists(outside / "old.txt"));
}

TEST_F(Removal, VanishedPathsCountAsRemoved) {
  fs::create_directories(root);
  // A path already gone is in the wanted state, even when its parent folder is missing too, so it
  // is no failure.
  const auto out = run(plan_of({root / "gone.txt", root / "gone-folder/inner.txt"}));
  EXPECT_EQ(out.removed, 2u);
  EXPECT_EQ(out.failures, 0u);
}

TEST_F(Removal, FoldersGoWhole) {
  write_text(root / "tree/a.bin", std::string(100, 'x'));
  write_text(root / "tree/sub/b.bin", std::string(20, 'x'));
  const auto out = run(plan_of({root / "tree"}));
  // 100 + 20 bytes from the two files; the folders add nothing.
  EXPECT_EQ(out.freed_bytes, 120u);
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_TRUE(fs::exists(root));
}

TEST_F(Removal, ASubFolderSwappedForALinkMidwayIsNotEntered) {
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) write_text(root / "tree" / name, "123");
  write_text(root / "tree/sub/inner.bin", "1");
  write_text(outside / "keep.txt", "precious");
  bool swapped = false;
  fault::observe([&] {
    if (swapped) return;
    // Set first, so the swap happens once and later calls return at once.
    swapped = true;
    fs::rename(root / "tree/sub", dir.path() / "moved-sub");
    fs::create_directory_symlink(outside, root / "tree/sub");
  });
  fault::arm(fault::Action::Count);
  (void)run(plan_of({root / "tree"}));
  fault::disarm();
  // Guards against an empty pass: if the swap never ran, `keep.txt` would survive without the link
  // ever being met.
  EXPECT_TRUE(swapped);
  EXPECT_EQ(testing::read_text(outside / "keep.txt"), "precious");
}

TEST_F(Removal, OneFailedRemovalOfThreeFailsTheItemWithTheOthersBytes) {
  auto state = testing::make_state(dir.path() / "app");
  Env env = testing::env_over(dir.path());
  const fs::path logs = *env.log_dir;
  write_aged(logs / "kestrova.log.0", "current", env.now, hours(0));
  write_aged(logs / "kestrova.log.1", std::string(10, 'x'), env.now, hours(1));
  write_aged(logs / "kestrova.log.2", std::string(200, 'x'), env.now, hours(2));
  write_aged(logs / "kestrova.log.3", std::string(3000, 'x'), env.now, hours(3));
  // Armed after the set-up, so that its file work cannot use up the count. `kestrova.log.0` is the
  // newest and kept, and the rest go newest first, so the second removal is `kestrova.log.2`.
  fault::arm(fault::Action::FailWithIoError, 2);
  std::vector<SlotGuard> held;
  const CleanupItemResult result = clean_path_category(kLogs, *state, env, held);
  fault::disarm();
  EXPECT_EQ(result.status, CleanupItemStatus::Failed);
  // 10 + 3000: the third file is still removed after the second fails, and the 200 bytes that
  // stayed are not counted.
  EXPECT_EQ(result.freed_bytes, 3010u);
  ASSERT_TRUE(result.reason.has_value());
  EXPECT_NE(result.reason->find("kestrova.log.2"), std::string::npos) << *result.reason;
  EXPECT_TRUE(fs::exists(logs / "kestrova.log.2"));
  EXPECT_TRUE(fs::exists(logs / "kestrova.log.0"));
}

TEST_F(Removal, EntriesOfABusyCopyArePassedOver) {
  auto state = testing::make_state(dir.path() / "app");
  Env env = testing::env_over(dir.path());
  const auto copy = testing::add_copy_record(env.app_data_dir);
  write_text(fs::path(copy.local_root) / "a.jpg.kestrova-part", "12");
  const std::string key = copy.project_id.to_string();
  std::vector<SlotGuard> held;
  {
    // A download claims the copy after the snapshot was taken.
    auto download = SlotGuard::claim(state->sync_slots, key);
    // The test never marks the copy busy in `env`, so only the slot held by `download` can stop
    // the removal.
    const CleanupItemResult busy = clean_path_category(kPartialDownloads, *state, env, held);
    EXPECT_EQ(busy.status, CleanupItemStatus::Skipped);
    EXPECT_EQ(busy.reason, std::string(kDownloadRunningReason));
    EXPECT_TRUE(fs::exists(fs::path(copy.local_root) / "a.jpg.kestrova-part"));
  }
  // `download` went out of scope above and released the slot, so this call can claim it and keep
  // the guard in `held`.
  const CleanupItemResult done = clean_path_category(kPartialDownloads, *state, env, held);
  EXPECT_EQ(done.status, CleanupItemStatus::Cleaned);
  EXPECT_EQ(done.freed_bytes, 2u);
  ASSERT_EQ(held.size(), 1u);  // held until the item is done
  EXPECT_TRUE(state->sync_slots.held(key));
  // Destroying the guard is what releases the slot.
  held.clear();
  EXPECT_FALSE(state->sync_slots.held(key));
}

}  // namespace
}  // namespace kestrova::desktop::commands::storage
