// The refresh and send jobs end to end on folders: a shared project, a local copy of it as a
// download leaves one, and the jobs run on this thread.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <mutex>

#include "commands/dispatcher.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "support/outsized_id.hpp"
#include "support/sync_exchange.hpp"

namespace kestrova::desktop::commands::sync {
namespace {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;
namespace ws = project_store::workspace;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::image;
using testing::mask_on;
using testing::read_text;
using testing::write_text;

class Exchange : public fixtures::ExchangeFixture {};

TEST_F(Exchange, ARefreshTakesTheSharedChangeAndKeepsTheLocalOne) {
  change(remote(), 1, 111);
  change(local(), 2, 222);
  auto annotated = corpus(remote());
  annotated.annotations.push_back(mask_on(images[0].id, "m1"));
  write_text(remote() / ".kestrova/workspace/masks/m1/0_0.bin", "tile");
  ASSERT_TRUE(ws::write_materialized(remote(), annotated.images, annotated.annotations));

  const Json end = refresh();
  ASSERT_EQ(end["type"], "refreshed") << end.dump();
  EXPECT_EQ(end["outcome"]["alreadyCurrent"], false);
  EXPECT_EQ(end["outcome"]["conflictedImageIds"], Json::array());
  EXPECT_EQ(end["outcome"]["maskFilesFetched"], 1);
  EXPECT_EQ(end["outcome"]["needsReload"], true);
  EXPECT_EQ(read_text(local() / ".kestrova/workspace/masks/m1/0_0.bin"), "tile");
  const auto here = corpus(local());
  EXPECT_EQ(here.images[1].width, 111u);
  EXPECT_EQ(here.images[2].width, 222u);
  EXPECT_EQ(link().baseline_generation_id, (*ws::read_generation_manifest(remote()))->generation_id);
  EXPECT_TRUE(link().baseline_verified);
  // The locally changed image is still unsent.
  EXPECT_NE(mirror::read_baseline(app_data(), file.project_id).at(images[2].id), here.images[2].revision);

  EXPECT_EQ(refresh()["outcome"]["alreadyCurrent"], true);
}

TEST_F(Exchange, BothSidesChangedIsAConflictKeptLocally) {
  change(remote(), 0, 10);
  change(local(), 0, 20);
  const Json end = refresh();
  ASSERT_EQ(end["type"], "refreshed") << end.dump();
  EXPECT_EQ(end["outcome"]["conflictedImageIds"], Json::array({images[0].id.to_string()}));
  EXPECT_EQ(corpus(local()).images[0].width, 20u);
  const auto records = project_store::conflicts::read_conflicts(app_data(), file.project_id);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].image.width, 10u);
  EXPECT_TRUE(records[0].masks_complete);
  EXPECT_FALSE(link().baseline_verified);
  // An unverified baseline merges again.
  EXPECT_EQ(refresh()["outcome"]["alreadyCurrent"], false);
}

TEST_F(Exchange, AMissingOrForeignShareIsNeverMergedAsEmpty) {
  const auto before_link = link();
  const auto before_baseline = mirror::read_baseline(app_data(), file.project_id);
  fs::rename(remote(), dir.path() / "away");
  fs::create_directories(remote());  // an unmounted share's empty mount point
  for (const bool sending : {false, true}) {
    const Json end = sending ? push() : refresh();
    ASSERT_EQ(end["type"], "failed");
    EXPECT_EQ(end["error"]["code"], std::string(kRemoteMissingCode));
    EXPECT_EQ(end["error"]["message"], std::string(kRemoteMissingMessage));
  }
  auto other = testing::project_file();
  ASSERT_TRUE(project_store::project::write_project_file(remote(), other));
  ASSERT_TRUE(ws::write_materialized(remote(), {image("foreign.jpg")}, {}));
  for (const bool sending : {false, true}) {
    const Json end = sending ? push() : refresh();
    ASSERT_EQ(end["type"], "failed");
    EXPECT_EQ(end["error"]["code"], std::string(kRemoteMismatchCode));
  }
  EXPECT_EQ(link(), before_link);
  EXPECT_EQ(mirror::read_baseline(app_data(), file.project_id), before_baseline);
  EXPECT_EQ(corpus(local()).images.size(), 3u);
  EXPECT_EQ(corpus(remote()).images.size(), 1u);
}

TEST_F(Exchange, ASendFastForwardsThenMergesWhenTheShareMoved) {
  change(local(), 1, 50);
  Json end = push();
  ASSERT_EQ(end["type"], "pushed") << end.dump();
  EXPECT_EQ(end["outcome"]["wasFastForward"], true);
  EXPECT_EQ(end["outcome"]["conflictedImageIds"], Json::array());
  const std::string generation = (*ws::read_generation_manifest(remote()))->generation_id;
  EXPECT_EQ(end["outcome"]["generationId"], generation);
  EXPECT_EQ(corpus(remote()).images[1].width, 50u);
  EXPECT_EQ(link().baseline_generation_id, generation);
  EXPECT_TRUE(link().last_push_at);

  // Someone else sends; the next send merges and takes their change into the copy.
  change(remote(), 2, 70);
  change(local(), 0, 80);
  end = push();
  ASSERT_EQ(end["type"], "pushed") << end.dump();
  EXPECT_EQ(end["outcome"]["wasFastForward"], false);
  EXPECT_EQ(corpus(remote()).images[0].width, 80u);
  EXPECT_EQ(corpus(remote()).images[2].width, 70u);
  EXPECT_EQ(corpus(local()).images[2].width, 70u);
}

TEST_F(Exchange, ASendInterruptedBeforeItsBaselineIsNoConflictNextTime) {
  change(local(), 1, 50);
  const auto old_link = link();
  const auto old_baseline = mirror::read_baseline(app_data(), file.project_id);
  ASSERT_EQ(push()["type"], "pushed");
  // As if the send had stopped right after publishing.
  ASSERT_TRUE(mirror::write_link(app_data(), old_link));
  ASSERT_TRUE(mirror::write_baseline_revisions(app_data(), file.project_id, old_baseline));
  const Json end = refresh();
  ASSERT_EQ(end["type"], "refreshed") << end.dump();
  EXPECT_EQ(end["outcome"]["conflictedImageIds"], Json::array());
  ASSERT_TRUE(mirror::write_link(app_data(), old_link));
  ASSERT_TRUE(mirror::write_baseline_revisions(app_data(), file.project_id, old_baseline));
  const Json again = push();
  ASSERT_EQ(again["type"], "pushed") << again.dump();
  EXPECT_EQ(again["outcome"]["conflictedImageIds"], Json::array());
}

// An app handle that hands every event to the test as it is emitted, on the job's thread.
class Watching final : public run::AppHandle {
 public:
  std::function<void(const Json&)> on_event;
  void emit(std::string_view, const Json& payload) override { on_event(payload); }
  std::optional<fs::path> log_dir() const override { return std::nullopt; }
  std::optional<fs::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return "test"; }
};

// The dashboard's "bring in, then send" starts the next sync on the final event of the last:
// started in the very call that delivers that event, it is never refused.
TEST_F(Exchange, ASyncStartedOnThePreviousJobsFinalEventIsNeverRefused) {
  {
    const ws::Corpus here = corpus(local());
    editing::OpenProject open = editing::OpenProject::with_review_sets(local(), file, here.images, here.annotations,
                                                                   project_store::review_sets::ReviewSets::empty());
    open.remote_root = remote();
    open.sync_mode = editing::SyncMode::Mirrored;
    *state->open_project.lock_recover() = std::move(open);
  }
  auto watching = std::make_shared<Watching>();
  Dispatcher dispatcher{build_command_table(), watching};
  dispatcher.manage(state);
  constexpr int kRounds = 200;
  std::mutex mutex;
  std::vector<std::string> ends, refusals;
  std::promise<void> all_done;
  const auto start = [&] {
    auto answer = std::make_shared<test::Answer>();
    dispatch_or_refuse(dispatcher, Call{"sync_pull_refresh", Json::object(), answer});
    const Json got = answer->json();
    if (got.contains("error")) {
      refusals.push_back(got["error"]["code"].get<std::string>());
      all_done.set_value();
    }
  };
  watching->on_event = [&](const Json& event) {
    if (event["type"] == "progress") return;
    std::lock_guard lock(mutex);
    ends.push_back(event["type"].get<std::string>());
    if (ends.size() == kRounds) return all_done.set_value();
    start();
  };
  {
    std::lock_guard lock(mutex);
    start();
  }
  ASSERT_EQ(all_done.get_future().wait_for(120s), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(refusals, std::vector<std::string>{});
  EXPECT_EQ(ends, std::vector<std::string>(kRounds, "refreshed"));
}

// A send killed right after the share's manifest moved: the share holds its generation, the
// copy its old corpus, baseline and link, and the record of what the send was about to publish.
// The copy is then edited and committed again, more than once.
class CutOffSend : public fixtures::ExchangeFixture {
 protected:
  void cut_off_after_publishing() {
    change(local(), 0, 50);
    change(remote(), 2, 70);  // a merge, so the send writes the copy as well
    const auto old_link = link();
    const auto old_baseline = mirror::read_baseline(app_data(), file.project_id);
    const auto merged_from = *ws::read_generation_manifest(local());
    const std::string manifest_text = read_text(ws::manifest_path(local()));
    ASSERT_EQ(push()["type"], "pushed");
    mirror::MirrorLink as_left = old_link;
    as_left.pending_push = mirror::PendingPush{(*ws::read_generation_manifest(remote()))->generation_id, merged_from};
    ASSERT_TRUE(mirror::write_link(app_data(), as_left));
    ASSERT_TRUE(mirror::write_baseline_revisions(app_data(), file.project_id, old_baseline));
    write_text(ws::manifest_path(local()), manifest_text);
    merged_from_generation = merged_from->generation_id;
    for (std::uint32_t width = 51; width <= 55; ++width) change(local(), 0, width);
  }
  std::string merged_from_generation;
};

TEST_F(CutOffSend, TheNextSendOrRefreshTakesItsWorkAsAgreed) {
  for (const bool refresh_first : {false, true}) {
    SCOPED_TRACE(refresh_first ? "refresh, then send" : "send");
    cut_off_after_publishing();
    if (refresh_first) {
      const Json brought = refresh();
      ASSERT_EQ(brought["type"], "refreshed") << brought.dump();
      EXPECT_EQ(brought["outcome"]["conflictedImageIds"], Json::array());
      EXPECT_EQ(corpus(local()).images[0].width, 55u);
      EXPECT_EQ(corpus(local()).images[2].width, 70u);
      EXPECT_FALSE(link().pending_push);
    }
    const Json sent = push();
    ASSERT_EQ(sent["type"], "pushed") << sent.dump();
    EXPECT_EQ(sent["outcome"]["conflictedImageIds"], Json::array());
    EXPECT_EQ(corpus(remote()).images[0].width, 55u);
    EXPECT_EQ(corpus(remote()).images[2].width, 70u);
    EXPECT_EQ(corpus(local()).images[2].width, 70u);
    EXPECT_FALSE(link().pending_push);
    EXPECT_TRUE(link().baseline_verified);
    // Once recorded, the next exchange is an ordinary one.
    EXPECT_EQ(refresh()["outcome"]["alreadyCurrent"], true);
  }
}

// Without the generation the send was merged from, nothing tells its work from later edits: the
// image is a conflict, the copy keeps its version and the share's waits in the record.
TEST_F(CutOffSend, WithoutTheGenerationItWasMergedFromTheEditIsAConflictAndNothingIsLost) {
  cut_off_after_publishing();
  fs::remove_all(ws::workspace_folder(local()) / "generations" / merged_from_generation);
  const Json sent = push();
  ASSERT_EQ(sent["type"], "pushed") << sent.dump();
  EXPECT_EQ(sent["outcome"]["conflictedImageIds"], Json::array({images[0].id.to_string()}));
  EXPECT_EQ(corpus(local()).images[0].width, 55u);
  EXPECT_EQ(corpus(remote()).images[0].width, 50u);
  const auto records = project_store::conflicts::read_conflicts(app_data(), file.project_id);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].image.width, 50u);
}

TEST_F(Exchange, AShareThatIsNoFolderIsMissingAndNotRetried) {
  fs::remove_all(remote());
  write_text(remote(), "");  // not a folder: missing, not retried
  Json end = run([&](jobs::Report& job) {
    std::vector<std::chrono::milliseconds> waits;
    run_refresh(job, request(3), [&](std::chrono::milliseconds w) { waits.push_back(w); });
    EXPECT_TRUE(waits.empty());
  });
  EXPECT_EQ(end["error"]["code"], std::string(kRemoteMissingCode));
}

TEST_F(Exchange, ACancelBeforePublishingWritesNothing) {
  change(remote(), 1, 111);
  const std::string before = (*ws::read_generation_manifest(local()))->generation_id;
  const Json end = run([&](jobs::Report& job) {
    job.cancel_flag()->store(true);
    run_refresh(job, request(), [](std::chrono::milliseconds) {});
  });
  EXPECT_EQ(end, (Json{{"type", "cancelled"}, {"jobId", "job"}, {"filesDone", 0}, {"filesTotal", 0}}));
  EXPECT_EQ((*ws::read_generation_manifest(local()))->generation_id, before);
}

TEST_F(Exchange, AMegabyteIdInTheSharedGenerationFailsWithAShortAnswer) {
  const std::string bad = desktop::test::outsized_image_id();
  ASSERT_TRUE(desktop::test::commit_outsized_image_id(remote(), bad));
  change(local(), 1, 50);
  const std::string before = (*ws::read_generation_manifest(local()))->generation_id;
  for (const bool sending : {false, true}) {
    const Json end = sending ? push() : refresh();
    EXPECT_EQ(end["type"], "failed") << end.dump().substr(0, 400);
    desktop::test::expect_quoted_short(end.dump());
  }
  EXPECT_EQ((*ws::read_generation_manifest(local()))->generation_id, before);
  // Nothing of it reached the copy, and the share keeps it as it was sent.
  EXPECT_NE(read_text(ws::workspace_folder(remote()) / (*ws::read_generation_manifest(remote()))->images.path)
                .find(bad),
            std::string::npos);
}

}  // namespace
}  // namespace kestrova::desktop::commands::sync
