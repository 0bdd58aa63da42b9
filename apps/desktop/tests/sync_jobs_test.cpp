// The machinery every sync job shares: slots, the registry and cancel, the "sync-job" payloads,
// the guards, and the order in which a job ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/sync/events.hpp"
#include "commands/sync/guards.hpp"
#include "commands/sync/jobs.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "project/app_state.hpp"
#include "project/editing_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/full_queue.hpp"

namespace kestrova::desktop::commands::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// State for the job tests: an app state over its own scratch app-data folder, an app that records
// what is emitted, and a project still unopened in p. app_data is declared before state because
// state is built from its path, and members are destroyed in reverse, so the state lets go before
// the folder does.
struct SyncJobs : desktop::testing::EditingFixture {
  desktop::testing::ScratchDir app_data;
  std::shared_ptr<state::AppState> state = desktop::testing::make_state(app_data.path());
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  // A fresh id, unrelated to p's project: slots and links are keyed by id alone, so the tests that
  // use it need no open project.
  domain::ProjectId project = domain::ProjectId::generate();

  // Moves p into the state, so a test fills p in first and copies out whatever it wants to compare
  // later; p is not to be read after this.
  void open(std::optional<fs::path> remote = std::nullopt) {
    p.remote_root = std::move(remote);
    *state->open_project.lock_recover() = std::move(p);
  }
  // Writes the link's JSON straight to mirror.json under the given id. Neither of the two roots is
  // created, so a test using this can only rely on what the record says.
  void write_link(project_store::mirror::SyncMode mode, const domain::ProjectId& id) {
    project_store::mirror::MirrorLink link;
    link.project_id = id;
    link.remote_root = "/share/x";
    link.local_root = "/local/x";
    link.pull_state = project_store::mirror::PullState::Complete;
    link.sync_mode = mode;
    desktop::testing::write_text(project_store::mirror::mirror_dir(app_data.path(), id) / "mirror.json",
                                 platform::json::to_pretty(link));
  }
};

TEST_F(SyncJobs, OneSlotPerProjectReleasedWhenDropped) {
  auto first = SyncSlot::acquire(state, project);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key(), project.to_string());
  EXPECT_FALSE(SyncSlot::acquire(state, project)) << "sync.already_running";
  EXPECT_TRUE(SyncSlot::acquire(state, domain::ProjectId::generate())) << "another project runs beside it";
  // The key has to follow the move: resetting the emptied first slot must not free a key that the
  // second one now holds.
  SyncSlot moved = std::move(*first);
  first.reset();
  EXPECT_TRUE(state->sync_slots.held(project.to_string())) << "a moved slot still holds";
  // Released by hand while the object is still in scope, so the acquire below succeeds because of
  // release() and not because of a destructor.
  moved.release();
  EXPECT_TRUE(SyncSlot::acquire(state, project));
}

TEST_F(SyncJobs, CancelOnlyWhileRegistered) {
  EXPECT_EQ(cancel(*state, "01J00000000000000000000000").error().code, kKind.not_found_code);
  auto job = state->sync_jobs.register_job();
  EXPECT_EQ(job.job_id.size(), 26U);
  ASSERT_TRUE(cancel(*state, job.job_id));
  // Cancelling only raises the flag shared with the job; the registration stays until remove(),
  // which is why a second cancel is accepted as well.
  EXPECT_TRUE(job.cancel->load());
  EXPECT_TRUE(cancel(*state, job.job_id)) << "again, while still registered";
  state->sync_jobs.remove(job.job_id);
  state->sync_jobs.remove(job.job_id);  // absent: nothing
  // The test still holds the job and its flag here, so it is the missing registration alone that
  // makes the id unknown.
  auto gone = cancel(*state, job.job_id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, kKind.not_found_message);
}

// Compares the serialized text, so key order counts, and so does the difference between a key left
// out and a null: without a path, currentPath is absent, while a missing generationId is written
// as null. The largest 64-bit byte count must come out digit for digit.
TEST(SyncJobEvents, PayloadsKeyForKey) {
  auto json = [](SyncJobEvent e) { return platform::json::to_compact(e.to_json()); };
  struct Case {
    SyncJobEvent event;
    std::string text;
    bool terminal;
  } cases[] = {
      {{"J", SyncJobEvent::Progress{SyncPhase::CopyingMasks, 1, 2, 3, std::nullopt}},
       R"({"type":"progress","jobId":"J","phase":"copyingMasks","filesDone":1,"filesTotal":2,"bytesCopied":3})",
       false},
      {{"J", SyncJobEvent::Progress{SyncPhase::Planning, 0, 0, 18446744073709551615ULL, "images/a.jpg"}},
       R"({"type":"progress","jobId":"J","phase":"planning","filesDone":0,"filesTotal":0,"bytesCopied":18446744073709551615,"currentPath":"images/a.jpg"})",
       false},
      {{"J", SyncJobEvent::Planned{5, 4}}, R"({"type":"planned","jobId":"J","filesTotal":5,"imageCount":4})", false},
      {{"J", SyncJobEvent::Completed{"/l", 1, 2, 3}},
       R"({"type":"completed","jobId":"J","localRoot":"/l","filesCopied":1,"filesSkipped":2,"bytesCopied":3})", true},
      {{"J", SyncJobEvent::Cancelled{1, 9}}, R"({"type":"cancelled","jobId":"J","filesDone":1,"filesTotal":9})", true},
      {{"J", SyncJobEvent::Pushed{PushOutcome{{"img_A"}, true, 2, std::nullopt}}},
       R"({"type":"pushed","jobId":"J","outcome":{"conflictedImageIds":["img_A"],"wasFastForward":true,"maskFilesCopied":2,"generationId":null}})",
       true},
      {{"J", SyncJobEvent::Refreshed{RefreshOutcome{false, {}, 1, 2, true, false}}},
       R"({"type":"refreshed","jobId":"J","outcome":{"alreadyCurrent":false,"conflictedImageIds":[],"imagesFetched":1,"maskFilesFetched":2,"needsReload":true,"reviewSetsUpdated":false}})",
       true},
      {{"J", SyncJobEvent::Failed{domain::ErrorEnvelope{"sync.unreachable", "gone", "C"}}},
       R"({"type":"failed","jobId":"J","error":{"code":"sync.unreachable","message":"gone","correlationId":"C"}})",
       true},
  };
  // Progress and planned events leave a job running; the other five kinds end it.
  for (const Case& c : cases) {
    EXPECT_EQ(json(c.event), c.text);
    EXPECT_EQ(c.event.terminal(), c.terminal) << c.text;
  }
  test::FakeApp app;
  emit(app, cases[0].event);
  ASSERT_EQ(app.events.size(), 1U);
  EXPECT_EQ(app.events[0].first, "sync-job");
}

// Three images are dirty, but c also has a pending conflict record, so the count is 3 - 1 = 2.
// That record also keeps c, though listed as conflicted, from being reported as an unresolved
// conflict.
TEST_F(SyncJobs, UnsavedEditsCountImagesWithoutAPendingRecord) {
  EXPECT_TRUE(guard_no_unsaved_edits(*state)) << "no project open";
  p.dirty_images = {a.id, b.id, c.id};
  p.pending_conflicts.emplace(c.id, editing::PendingConflict{c, {}, true});
  p.conflicted_images = {c.id};
  open();
  auto refused = guard_no_unsaved_edits(*state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kUnsavedChangesCode);
  EXPECT_EQ(refused.error().message, "2 image(s) have edits that have not been saved yet \u2014 save them, then sync");
}

// Here b is conflicted with no pending record, which blocks a commit. The dirty image a would be
// refused by itself, so the code shows which of the two checks wins.
TEST_F(SyncJobs, CommitBlockingConflictsComeFirst) {
  p.dirty_images = {a.id};
  p.conflicted_images = {b.id};
  open();
  EXPECT_EQ(guard_no_unsaved_edits(*state).error().code, kUnresolvedConflictsCode);
}

TEST_F(SyncJobs, OfflineCopiesRefuseTheNetwork) {
  EXPECT_TRUE(guard_network_allowed(app_data.path(), project)) << "no link";
  write_link(project_store::mirror::SyncMode::Mirrored, project);
  EXPECT_TRUE(guard_network_allowed(app_data.path(), project));
  // Same id as the link above, so only the mode differs between the accepted call and the refused
  // one: the guard goes by what is on disk at each call.
  write_link(project_store::mirror::SyncMode::Offline, project);
  auto refused = guard_network_allowed(app_data.path(), project);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kWorkingOfflineCode);
  EXPECT_EQ(refused.error().message, kWorkingOfflineMessage);
}

TEST_F(SyncJobs, TheMirrorTargetOfTheOpenProject) {
  EXPECT_EQ(open_mirror_target(*state, "m").error().code, kNoProjectOpenCode);
  // Copied before open() moves p away; the target is compared with these at the end.
  const auto id = p.project.project_id;
  const fs::path root = p.root;
  open();
  // The caller's own text becomes the message of the not-mirrored refusal. Setting remote_root on
  // the open project afterwards is enough to turn the same call into a target.
  auto direct = open_mirror_target(*state, "this project is open directly");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().code, kNotMirroredCode);
  EXPECT_EQ(direct.error().message, "this project is open directly");
  (*state->open_project.lock_recover())->remote_root = fs::path("/share/x");
  auto target = open_mirror_target(*state, "m");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->project_id, id);
  EXPECT_EQ(target->dataset_root, root);
  EXPECT_EQ(target->remote_root, fs::path("/share/x"));
}

// What the window sees of a job, looked at the moment its final event arrives.
class JobWatcher final : public run::AppHandle {
 public:
  std::function<void(const nlohmann::ordered_json&)> on_event;
  // Runs on the thread that emits and returns only after the callback has, so the callback sees
  // the state exactly as it is when the event is delivered.
  void emit(std::string_view, const nlohmann::ordered_json& payload) override {
    if (on_event) on_event(payload);
  }
  std::optional<fs::path> log_dir() const override { return std::nullopt; }
  std::optional<fs::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return "test"; }
};

TEST_F(SyncJobs, AJobLetsGoOfItsRegistrationAndSlotBeforeItsFinalEvent) {
  auto watching = std::make_shared<JobWatcher>();
  const std::string key = project.to_string();
  // A promise takes one value only, so the body below must send exactly one event; the future also
  // holds the test back until that event has come from the worker.
  std::promise<std::pair<bool, bool>> at_event;  // (registered, slot held) when it came
  watching->on_event = [&](const nlohmann::ordered_json& payload) {
    at_event.set_value({state->sync_jobs.contains(payload["jobId"].get<std::string>()), state->sync_slots.held(key)});
  };
  auto slot = SyncSlot::acquire(state, project);
  ASSERT_TRUE(slot);
  std::atomic<bool> registered_during{false};
  auto id = spawn_job(watching, state, std::move(*slot), [&](jobs::Report& job) {
    // Recorded from inside the body, so that finding no registration at the final event means it
    // was removed, not that it was never made.
    registered_during = job.state().sync_jobs.contains(job.id());
    finish(job, SyncJobEvent{job.id(), SyncJobEvent::Completed{"/l", 0, 0, 0}});
  });
  ASSERT_TRUE(id);
  const auto [registered, held] = at_event.get_future().get();
  EXPECT_TRUE(registered_during.load());
  EXPECT_FALSE(registered) << "the registration goes before the final event";
  EXPECT_FALSE(held) << "and so does the slot";
}

// A body that ends without its final event (it threw) still leaves nothing behind, and ends
// "failed".
TEST_F(SyncJobs, ABodyThatThrowsLeavesNeitherARegistrationNorASlot) {
  auto id = spawn_job(app, state, std::move(*SyncSlot::acquire(state, project)),
                      [](jobs::Report&) { throw std::runtime_error("body failed"); });
  ASSERT_TRUE(id);
  const std::string key = project.to_string();
  // The throw happens on a worker, so the test polls, for 2000 rounds of 1 ms at least, until an
  // event shows up. The checks below rely on the slot and registration being gone before that
  // event is emitted; if none came, the event count fails.
  for (int i = 0; i < 2000 && app->emitted().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(state->sync_slots.held(key));
  EXPECT_FALSE(state->sync_jobs.contains(*id));
  const auto events = app->emitted();
  // Exactly one event: the failure is reported once, with the job's own id.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "sync-job");
  EXPECT_EQ(events[0].second["type"], "failed");
  EXPECT_EQ(events[0].second["jobId"], *id);
  EXPECT_EQ(events[0].second["error"]["code"], "work.worker_failed");
}

TEST_F(SyncJobs, AFullQueueLeavesNeitherARegistrationNorASlot) {
  // Every worker is blocked and each waiting place is taken once this is constructed, so the spawn
  // below is refused by the scheduler and not by the slot, which was free.
  test::FullQueue full(state->scheduler);

  auto refused = spawn_job(app, state, std::move(*SyncSlot::acquire(state, project)), [](jobs::Report&) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "work.queue_full");
  // The slot was moved into spawn_job and the caller has nothing left to release, so the refusal
  // itself has to undo both the registration and the slot.
  EXPECT_EQ(state->sync_jobs.size(), 0U);
  EXPECT_FALSE(state->sync_slots.held(project.to_string()));
  // Returns only when nothing is waiting any more, so the retry finds room; the destructor's own
  // release() then does nothing.
  full.release();
  auto retried = SyncSlot::acquire(state, project);
  ASSERT_TRUE(retried) << "the retry after the queue drained is accepted";
  EXPECT_TRUE(spawn_job(app, state, std::move(*retried), [](jobs::Report&) {}));
}

// The same refusal as a direct cancel gives, but taken through the command table: the state is
// handed to the dispatcher first, and the error code has to arrive in the JSON answer.
TEST(SyncJobCancel, ThroughTheDispatcher) {
  desktop::testing::ScratchDir dir;
  auto state = desktop::testing::make_state(dir.path());
  Dispatcher dispatcher{build_command_table(), std::make_shared<test::FakeApp>()};
  dispatcher.manage(state);
  auto answer = std::make_shared<test::Answer>();
  dispatch_or_refuse(dispatcher, Call{"sync_job_cancel", {{"jobId", "never"}}, answer});
  EXPECT_EQ(answer->json()["error"]["code"], "sync.job_not_found");
}

}  // namespace
}  // namespace kestrova::desktop::commands::sync
