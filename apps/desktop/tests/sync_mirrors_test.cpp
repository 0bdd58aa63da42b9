/*
 * Exercises the bookkeeping around local copies: how large they are, how many of their images were
 * never sent, whether they may be deleted, and what a status read answers. add_copy() writes a
 * link record, one image file and, if asked, a generation; agree() then writes the baseline of
 * images both sides hold. The unsent counts come from comparing the two, so agree() has to follow
 * add_copy(). The summary, deletion and status tests read that same app folder back.
 */
#include <gtest/gtest.h>

#include "commands/sync/jobs.hpp"
#include "commands/sync/mirrors.hpp"
#include "commands/sync/status.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"

namespace kestrova::desktop::commands::sync {
namespace {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;
namespace ws = project_store::workspace;
using testing::ScratchDir;
using testing::write_text;

class Copies : public ::testing::Test {
 protected:
  // A copy under the default mirrors root with `images` committed images (none: no generation).
  mirror::MirrorLink add_copy(std::optional<std::size_t> images, mirror::PullState pull = mirror::PullState::Complete) {
    // The folder is derived from a fresh project id, so several copies can live side by side under
    // one app folder.
    mirror::MirrorLink link;
    link.project_id = domain::ProjectId::generate();
    link.remote_root = (dir.path() / "share").string();
    link.local_root = mirror::mirror_dataset_root(app() / "mirrors", link.project_id).string();
    link.pull_state = pull;
    EXPECT_TRUE(mirror::write_link(app(), link));
    // Written even when there is no generation, so the copy has files to measure either way.
    write_text(fs::path(link.local_root) / "images/a.jpg", "12345");
    if (images) {
      std::vector<domain::ImageRecord> records;
      // agree() records the same 2 for an image, which makes an agreed image count as sent and the
      // rest as unsent.
      for (std::size_t i = 0; i < *images; ++i) records.push_back(testing::image("f" + std::to_string(i) + ".jpg", 2));
      EXPECT_TRUE(ws::write_materialized(fs::path(link.local_root), records, {}));
      // Kept by project so agree() can find the generated image ids again.
      corpus[link.project_id] = records;
    }
    return link;
  }
  // Marks the first `first_n` images as agreed with the share. The copy needs at least that many
  // images, since the index is not checked.
  void agree(const mirror::MirrorLink& link, std::size_t first_n) {
    mirror::Baseline baseline;
    for (std::size_t i = 0; i < first_n; ++i) baseline[corpus[link.project_id][i].id] = 2;
    ASSERT_TRUE(mirror::write_baseline_revisions(app(), link.project_id, baseline));
  }
  fs::path app() const { return dir.path() / "app"; }

  ScratchDir dir;
  std::map<domain::ProjectId, std::vector<domain::ImageRecord>> corpus;
  // Declared after `dir`, because its initializer uses the scratch path and members are built in
  // declaration order.
  std::shared_ptr<state::AppState> state = testing::make_state(dir.path() / "app");
};

TEST_F(Copies, DirectorySizeCountsRegularFilesOnly) {
  write_text(dir.path() / "tree/a.bin", std::string(100, 'x'));
  write_text(dir.path() / "tree/sub/b.bin", std::string(23, 'x'));
  write_text(dir.path() / "big.bin", std::string(5000, 'x'));
  // 100 + 23 gives the 123 expected below; following this link would add 5000.
  fs::create_symlink(dir.path() / "big.bin", dir.path() / "tree/link.bin");
  // Points at a parent of the tree, so a walk that followed it would come round to the tree again.
  fs::create_directory_symlink(dir.path(), dir.path() / "tree/sub/loop");
  EXPECT_EQ(directory_size(dir.path() / "tree"), 123u);
  EXPECT_EQ(directory_size(dir.path() / "nowhere"), 0u);
  // A link handed in as the root counts for nothing either.
  EXPECT_EQ(directory_size(dir.path() / "tree/link.bin"), 0u);
}

TEST_F(Copies, UnsentCountsAndTheSummary) {
  const auto none = add_copy(std::nullopt);
  // All three of its images are agreed below, so the unfinished download is what makes it unsafe
  // to remove.
  const auto pending = add_copy(3, mirror::PullState::InProgress);
  const auto partly = add_copy(4);
  const auto clean = add_copy(2);
  agree(pending, 3);
  agree(partly, 1);
  agree(clean, 2);
  // Without a generation the count is unknown, which is kept apart from zero.
  EXPECT_EQ(unsent_images_for_link(app(), none), std::nullopt);
  // Four images less the one agreed.
  EXPECT_EQ(unsent_images_for_link(app(), partly), 3u);

  // The budget is given in units of 1024^3 bytes: 2 becomes 2147483648, while 0 means there is no
  // budget.
  for (const auto& [budget, bytes] :
       std::vector<std::pair<std::uint32_t, std::optional<std::uint64_t>>>{{0, std::nullopt}, {2, 2147483648u}}) {
    const MirrorStorageSummary summary = mirror_storage_summary_for(app(), budget);
    EXPECT_EQ(summary.budget_bytes, bytes);
    ASSERT_EQ(summary.mirrors.size(), 4u);
    std::uint64_t total = 0;
    for (const MirrorStorageEntry& e : summary.mirrors) {
      total += e.size_bytes;
      EXPECT_EQ(e.size_bytes, directory_size(fs::path(e.link.local_root)));
      // Only `clean` qualifies: `none` has no count, `pending` is not fully downloaded and
      // `partly` has three images left to send.
      const bool expected_safe = e.link.project_id == clean.project_id;
      EXPECT_EQ(e.safe_to_remove, expected_safe) << e.link.project_id.to_string();
    }
    EXPECT_EQ(summary.total_bytes, total);
  }

  MirrorStorageEntry entry{none, 5, std::nullopt, false};
  const auto json = entry_json(entry);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "projectId", "remoteRoot", "localRoot", "createdAt",
                                            "syncMode", "pullState", "baselineVerified", "sizeBytes",
                                            "unsentImageCount", "safeToRemove"}));
  // An unknown count stays in the JSON as null, whereas an absent budget drops its key.
  EXPECT_TRUE(json["unsentImageCount"].is_null());
  EXPECT_FALSE(summary_json(mirror_storage_summary_for(app(), 0)).contains("budgetBytes"));
}

TEST_F(Copies, DeleteRefusesInOrderAndRemovesOnlyACopy) {
  const auto copy = add_copy(1);
  EXPECT_EQ(mirror_delete(state, "nope").error().code, "sync.bad_project_id");

  *state->open_project.lock_recover() = editing::OpenProject::with_review_sets(
      dir.path() / "direct", [&] {
        // The open project sits in another folder and shares only the id with the copy, so the
        // refusal must go by id.
        auto p = testing::project_file();
        p.project_id = copy.project_id;
        return p;
      }(),
      {}, {}, project_store::review_sets::ReviewSets::empty());
  auto open = mirror_delete(state, copy.project_id.to_string());
  EXPECT_EQ(open.error().code, "sync.project_open");
  EXPECT_EQ(open.error().message, "close this project before deleting its local copy");
  state->open_project.lock_recover()->reset();

  {
    // Held until the block ends; the deletion after it needs the slot free.
    auto slot = SyncSlot::acquire(state, copy.project_id);
    ASSERT_TRUE(slot);
    auto running = mirror_delete(state, copy.project_id.to_string());
    EXPECT_EQ(running.error().code, "sync.already_running");
    EXPECT_EQ(running.error().message, "a download is still running for this project");
    EXPECT_TRUE(fs::exists(copy.local_root));
  }
  ASSERT_TRUE(mirror_delete(state, copy.project_id.to_string()));
  EXPECT_FALSE(fs::exists(mirror::mirror_dir(app(), copy.project_id)));
  EXPECT_TRUE(state->sync_slots.empty()) << "the deletion's slot is released";

  auto outside = add_copy(1);
  // Redirects the record to a folder outside the mirrors root. The deletion must refuse it and
  // leave the files there alone.
  outside.local_root = (dir.path() / "someone-elses-project").string();
  write_text(fs::path(outside.local_root) / "keep.txt", "x");
  ASSERT_TRUE(mirror::write_link(app(), outside));
  auto refused = mirror_delete(state, outside.project_id.to_string());
  EXPECT_EQ(refused.error().code, "sync.delete_failed");
  EXPECT_TRUE(fs::exists(fs::path(outside.local_root) / "keep.txt"));
}

TEST_F(Copies, StatusCountsCommittedImagesAndAsksTheShareUnderTheDeadline) {
  const auto copy = add_copy(3);
  agree(copy, 1);
  const fs::path local(copy.local_root);
  const fs::path share = dir.path() / "share";
  const auto deadline = std::chrono::milliseconds(1500);

  // A freshly generated id has no link record.
  auto missing = read_sync_status(app(), domain::ProjectId::generate(), local, share, deadline);
  EXPECT_EQ(missing.error().code, "sync.no_mirror");

  // Nothing has created the share folder yet, so the read still succeeds with the local count and
  // leaves the share's fields out.
  auto unreachable = read_sync_status(app(), copy.project_id, local, share, deadline);
  ASSERT_TRUE(unreachable);
  // Three committed less one agreed is 2. Comparing the whole object also proves that no other
  // field is present.
  EXPECT_EQ(status_json(*unreachable), nlohmann::ordered_json::parse(R"({"unsentImageCount":2})"));

  ASSERT_TRUE(ws::write_materialized(share, {}, {}));
  const std::string remote = (*ws::read_generation_manifest(share))->generation_id;
  // Supplies both lastPushAt and the baseline generation checked below.
  ASSERT_TRUE(mirror::record_push(app(), copy, "base-gen"));
  // The answer has to be the same with a deadline and with none.
  for (const auto& d : {std::optional<std::chrono::nanoseconds>(deadline), std::optional<std::chrono::nanoseconds>()}) {
    auto status = read_sync_status(app(), copy.project_id, local, share, d);
    ASSERT_TRUE(status);
    const auto json = status_json(*status);
    EXPECT_EQ(json["unsentImageCount"], 2);
    EXPECT_TRUE(json.contains("lastPushAt"));
    EXPECT_EQ(json["baselineGenerationId"], "base-gen");
    EXPECT_EQ(json["remoteGenerationId"], remote);
  }

  // A copy without a corpus counts as empty.
  const auto empty = add_copy(std::nullopt);
  // unsent_images_for_link answers nothing for such a copy, but the status reports 0.
  auto none = read_sync_status(app(), empty.project_id, fs::path(empty.local_root), share, deadline);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->unsent_image_count, 0u);
}

}  // namespace
}  // namespace kestrova::desktop::commands::sync
