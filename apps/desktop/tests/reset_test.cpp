/*
 * Runs reset_to_fresh_install against a scratch app-data folder and a separate log folder, then
 * checks both the files left on disk and the identity held in the app state. The cases follow a
 * reset through its stages: refusals that must leave everything untouched, removal of local copies
 * and data folders, and the writing of fresh settings and a new identity. Errors are told apart by
 * code, because a refusal means nothing was removed while app.reset_incomplete means the removals
 * already ran. Each test seeds the files it needs first, since the fixture itself only builds the
 * state.
 */
#include "commands/app/reset.hpp"

#include <gtest/gtest.h>

#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/recents.hpp"
#include "kestrova/project_store/settings.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"

namespace kestrova::desktop::commands::reset {
namespace {
namespace fs = std::filesystem;
namespace id = project_store::identity;
using testing::ScratchDir;
using testing::write_text;

class Reset : public ::testing::Test {
 protected:
  fs::path data() const { return dir.path() / "appdata"; }
  fs::path logs() const { return dir.path() / "logs"; }
  // Leaves discard off by default, so a test that wants to give up possibly unsent copies has to
  // say so.
  std::expected<void, domain::ErrorEnvelope> run(bool discard = false) {
    return reset_to_fresh_install(*state, discard, logs());
  }

  ScratchDir dir;
  id::UserIdentity before = id::UserIdentity::make_new();
  // Built from dir and before, so it must stay declared after both: members initialise in
  // declaration order.
  std::shared_ptr<state::AppState> state = testing::make_state(dir.path() / "appdata", nullptr, before);
};

TEST_F(Reset, AnEmptyAppDataFolderEndsWithDefaultsAndANewIdentity) {
  auto done = run();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(project_store::settings::read_or_default<project_store::settings::AppSettings>(data() / "app-settings.json"),
            project_store::settings::AppSettings{});
  // Equality with the defaults does not by itself show that a file was written, so its presence is
  // checked separately.
  EXPECT_TRUE(fs::exists(data() / "app-settings.json"));
  EXPECT_TRUE(fs::is_regular_file(data() / "identity.json"));
  EXPECT_FALSE(fs::exists(data() / "recent-projects.json"));
  // Takes a copy, and the lock is let go at the end of the statement, so nothing is held during
  // the comparisons below.
  const auto now = state->identity.lock_recover().get();
  EXPECT_NE(now.user_id, before.user_id);
  EXPECT_NE(now.device_id, before.device_id);
  // The identity in memory must be the one on disk too; otherwise the next start would come up as
  // a different user or device.
  EXPECT_EQ(now, *id::ensure_user_identity(data()));
}

TEST_F(Reset, RemovesTheApplicationsOwnDataAndNothingElse) {
  // Puts a file two levels down in each folder, so the removal has to be recursive to succeed.
  for (std::string_view folder : kRemovedFolders) write_text(data() / std::string(folder) / "x" / "file.bin", "x");
  // Shares its first letters with the removed "indexes" folder, so matching by prefix instead of
  // by whole name would fail here.
  write_text(data() / "indexes-keep" / "file", "other folders stay");
  write_text(data() / "notes.txt", "other files stay");
  write_text(data() / "app-settings.json", R"({"thumbnailCacheMb": 2048})");
  ASSERT_TRUE(project_store::recents::write_recents(data(), {}));
  write_text(logs() / "kestrova.log.2026-01-01", "line");
  write_text(logs() / "old" / "kept.log", "sub-folders stay");
  fs::create_directories(dir.path() / "dataset");
  // A link inside the log folder that leads out to a dataset; neither the link nor its target may
  // go.
  fs::create_symlink(dir.path() / "dataset", logs() / "link");

  ASSERT_TRUE(run(true));
  for (std::string_view folder : kRemovedFolders) EXPECT_FALSE(fs::exists(data() / std::string(folder))) << folder;
  EXPECT_TRUE(fs::exists(data() / "indexes-keep" / "file"));
  EXPECT_TRUE(fs::exists(data() / "notes.txt"));
  // Only the log file directly in the folder goes; the sub-folder and the link beside it stay.
  EXPECT_FALSE(fs::exists(logs() / "kestrova.log.2026-01-01"));
  EXPECT_TRUE(fs::exists(logs() / "old" / "kept.log"));
  EXPECT_TRUE(fs::is_symlink(logs() / "link"));
  EXPECT_TRUE(fs::exists(dir.path() / "dataset"));
  EXPECT_FALSE(fs::exists(data() / "recent-projects.json"));
  // The stored 2048 must give way to the default of 512, which shows the old settings were not
  // carried over.
  EXPECT_EQ(project_store::settings::read_or_default<project_store::settings::AppSettings>(data() / "app-settings.json")
                .thumbnail_cache_mb,
            512u);
}

// A pulled copy whose records cannot be read, and one that was never pulled.
project_store::mirror::MirrorLink copy_link(const fs::path& app, std::string remote, bool pulled) {
  project_store::mirror::MirrorLink link;
  link.project_id = domain::ProjectId::generate();
  link.remote_root = std::move(remote);
  link.local_root = project_store::mirror::mirror_dataset_root(app / "mirrors", link.project_id).string();
  // The pull time is the only difference between a copy that blocks a reset and one that does not.
  if (pulled) link.last_pull_at = platform::time::now();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(project_store::mirror::write_link(app, link));
  write_text(fs::path(link.local_root) / "images" / "a.jpg", "x");
  return link;
}

TEST_F(Reset, RefusalsComeFirstAndChangeNothing) {
  copy_link(data(), "/share/one", true);
  copy_link(data(), "/share/never-pulled", false);
  copy_link(data(), "/share/two", true);
  write_text(data() / "indexes" / "a.sqlite", "x");

  auto unsent = run(false);
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().code, "sync.unsent_work");
  const std::string message = unsent.error().message;
  // The prefix stops at "/share/" because the order in which the copies are named is not fixed.
  EXPECT_TRUE(message.starts_with("these local copies may hold changes that were never sent: /share/"));
  EXPECT_NE(message.find("/share/one"), std::string::npos);
  EXPECT_NE(message.find(", "), std::string::npos) << "both copies named";
  EXPECT_EQ(message.find("never-pulled"), std::string::npos);

  // The slot stays claimed to the end of the test, so the open-project refusal further down wins
  // over a sync that is still active.
  ASSERT_TRUE(state->sync_slots.claim("prj_1"));
  EXPECT_EQ(run(true).error().code, "app.sync_active");
  EXPECT_EQ(run(true).error().message, "wait for running downloads or uploads to complete before resetting");

  *state->open_project.lock_recover() = editing::OpenProject::with_review_sets(
      dir.path() / "dataset", testing::project_file(), {}, {}, project_store::review_sets::ReviewSets::empty());
  auto open = run(true);
  EXPECT_EQ(open.error().code, "app.project_open") << "checked before the sync slots";
  EXPECT_EQ(open.error().message, "close the open project before resetting Kestrova");

  // After four refused runs, two of them with a sync active and one with a project open, the
  // seeded index and the identity are as they were.
  EXPECT_TRUE(fs::exists(data() / "indexes" / "a.sqlite"));
  EXPECT_EQ(state->identity.lock_recover()->user_id, before.user_id);
}

TEST_F(Reset, DeletesEveryCopyAndStopsAtTheFirstThatCannotBe) {
  const auto never = copy_link(data(), "/share/never-pulled", false);
  ASSERT_TRUE(run(false)) << "a copy never pulled does not block";
  EXPECT_FALSE(fs::exists(never.local_root));
  // Once its last copy is gone, the parent folder goes as well.
  EXPECT_FALSE(fs::exists(data() / "mirrors"));

  // A record naming a folder that is not a copy's: nothing of it is removed.
  write_text(dir.path() / "dataset" / "images" / "keep.jpg", "x");
  auto bad = copy_link(data(), "/share/bad", true);
  // Points the record at a real dataset instead of the folder derived from the project id, which
  // is what the deletion must notice.
  bad.local_root = (dir.path() / "dataset").string();
  ASSERT_TRUE(project_store::mirror::write_link(data(), bad));
  // The record carries a pull time, so discard is passed to get past the unsent-work refusal and
  // reach the deletion.
  auto refused = run(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "app.mirror_delete_failed");
  EXPECT_NE(refused.error().message.find("not a local copy"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(fs::exists(dir.path() / "dataset" / "images" / "keep.jpg"));
}

// Steps that should leave the fresh state behind and could not are reported, not answered as done.
TEST_F(Reset, AStepThatFailsAfterTheRemovalsIsReported) {
  struct Case {
    const char* what;
    const char* blocker;  // a folder with content where a file must be replaced or removed
    const char* says;
  } cases[] = {
      {"identity", "identity.json", "could not remove"},
      {"settings", "app-settings.json", "could not write the default settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The path may already hold a plain file, and a folder of the same name could not be created
    // over it.
    fs::remove_all(data() / c.blocker);
    write_text(data() / c.blocker / "keep", "x");
    // Seeded again on each pass, because the previous pass's reset removed it.
    write_text(data() / "indexes" / "a.sqlite", "x");
    auto done = run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "app.reset_incomplete");
    EXPECT_TRUE(done.error().message.starts_with("Kestrova's data was removed, but the reset could not finish: "));
    EXPECT_NE(done.error().message.find(c.says), std::string::npos) << done.error().message;
    EXPECT_FALSE(fs::exists(data() / "indexes")) << "the removals still ran";
    if (std::string_view(c.what) == "identity") {
      EXPECT_EQ(state->identity.lock_recover()->user_id, before.user_id) << "no identity is read back from an old file";
    }
    // Clears this case's blocker, or the next case could fail on it and report the wrong step.
    fs::remove_all(data() / c.blocker);
  }
}

}  // namespace
}  // namespace kestrova::desktop::commands::reset
