/*
 * Checks when adopt_synced_corpus replaces the open session with the corpus on disk and when it
 * leaves it alone. Every test starts with two one-image projects on disk and the first one open.
 * Rewriting the first project's corpus with two images makes the outcome visible: two open images
 * mean the disk version was taken, one means the session was kept. Changes that must land during
 * the reload go in through its callback argument.
 */
#include <gtest/gtest.h>

#include "commands/project/open.hpp"
#include "commands/sync/reload.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"

namespace kestrova::desktop::commands::sync {
namespace {
namespace fs = std::filesystem;
namespace ws = project_store::workspace;
using testing::image;

// The reload swaps in what is on disk only when the open project did not move meanwhile.
class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& root : {first(), second()}) {
      auto p = testing::project_file();
      ASSERT_TRUE(project_store::project::write_project_file(root, p));
      ASSERT_TRUE(ws::write_materialized(root, {image("a.jpg")}, {}));
    }
    state = testing::make_state(dir.path() / "app");
    open(first());
  }
  // A failed ASSERT here leaves only this helper, so the calling test body runs on.
  void open(const fs::path& root) {
    auto opened = project::project_open_from(root.string(), *state, [] { return false; });
    ASSERT_TRUE(opened) << opened.error().message;
  }
  fs::path first() const { return dir.path() / "first"; }
  fs::path second() const { return dir.path() / "second"; }
  // The first project's corpus changes on disk, as a sync leaves it.
  void sync_on_disk() { ASSERT_TRUE(ws::write_materialized(first(), {image("a.jpg"), image("b.jpg")}, {})); }
  std::size_t images_open() {
    auto open = state->open_project.lock_recover();
    return (*open)->image_records.size();
  }
  // Declared before state, so state is destroyed first, while dir still exists.
  testing::ScratchDir dir;
  std::shared_ptr<state::AppState> state;
};

TEST_F(Reload, ReplacesAnUnchangedSession) {
  sync_on_disk();
  std::uint64_t before = 0;
  {
    // The guard ends with this block, so the lock is not held during the reload.
    auto open = state->open_project.lock_recover();
    before = (*open)->commit_count;
  }
  adopt_synced_corpus(*state, "job");
  EXPECT_EQ(images_open(), 2u);
  auto open = state->open_project.lock_recover();
  // Replacing the session adds exactly one to the old session's count.
  EXPECT_EQ((*open)->commit_count, before + 1);
}

TEST_F(Reload, AnEditMadeDuringTheReloadSurvives) {
  sync_on_disk();
  domain::ImageId edited;
  // The callback takes the open_project lock itself, so it must run while the reload does not hold
  // it.
  adopt_synced_corpus(*state, "job", [&] {
    auto open = state->open_project.lock_recover();
    edited = (*open)->image_records[0].id;
    (*open)->touch_image(edited);
    (*open)->has_uncommitted_changes = true;
  });
  EXPECT_EQ(images_open(), 1u);
  auto open = state->open_project.lock_recover();
  EXPECT_TRUE((*open)->dirty_images.contains(edited));
}

TEST_F(Reload, AnotherProjectOpenedDuringTheReloadStays) {
  sync_on_disk();
  adopt_synced_corpus(*state, "job", [&] { open(second()); });
  auto open = state->open_project.lock_recover();
  EXPECT_EQ((*open)->root, second());
}

TEST_F(Reload, UnsavedEditsKeepTheSession) {
  {
    // The edit precedes the reload, and touch_image alone, without setting has_uncommitted_changes
    // here, must be enough to keep the session.
    auto open = state->open_project.lock_recover();
    (*open)->touch_image((*open)->image_records[0].id);
  }
  sync_on_disk();
  adopt_synced_corpus(*state, "job");
  EXPECT_EQ(images_open(), 1u);
}

}  // namespace
}  // namespace kestrova::desktop::commands::sync
