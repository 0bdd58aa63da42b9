/*
 * Runs the validation job against a fake app and scratch folders, then checks the events it sends,
 * the findings file it stores and the hash caches it fills. Most tests open a project, take a
 * snapshot and run the job body on their own thread, so the events are complete once the call
 * returns. Tests that need a cancel register the job first, so that the registry and the job share
 * one flag. The tests that go through start() use the scheduler's workers, and where a job really
 * runs they poll for its final event.
 */
#include "commands/validation/validation_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/platform/sha256.hpp"
#include "kestrova/validator/scan/findings.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands::validation_jobs {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::ScratchDir;

// Doubled and trailing slashes do not count, but a child folder or a relative path makes a
// different root. Plain std::filesystem::path equality would not do: "/data/p/" has an extra empty
// last component, so it differs from "/data/p".
TEST(ValidationRoots, SameRootByComponents) {
  EXPECT_TRUE(same_root("/data/p", "/data//p"));
  EXPECT_TRUE(same_root("/data/p", "/data/p/"));
  EXPECT_TRUE(same_root("/data//p/", "/data/p"));
  EXPECT_FALSE(same_root("/data/p", "/data/q"));
  EXPECT_FALSE(same_root("/data/p", "/data/p/q"));
  EXPECT_FALSE(same_root("/data/p", "data/p"));
}

class ValidationJob : public ::testing::Test {
 protected:
  ValidationJob() { file = testing::project_file(); }

  // Replaces whatever project is open. The project is built from the fixture's current file, so a
  // test that wants another project assigns file first, and one that wants the same project at
  // another root leaves it alone.
  void open(const fs::path& at, std::vector<domain::ImageRecord> images = {}) {
    auto slot = state->open_project.lock_recover();
    *slot = editing::OpenProject::with_review_sets(at, file, std::move(images), {},
                                                project_store::review_sets::ReviewSets::empty());
  }
  // Needs an open project: the first dereference goes through the lock guard, the second through
  // the optional it guards, and nothing checks that one for empty.
  validation::ScanSnapshot snapshot() {
    auto slot = state->open_project.lock_recover();
    return validation::take_snapshot(**slot);
  }
  std::vector<nlohmann::ordered_json> events() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [name, payload] : app->emitted())
      if (name == kKind.event) out.push_back(payload);
    return out;
  }
  // The body through the runner, on this thread, as the scheduler's worker runs it.
  static void run_here(std::shared_ptr<run::AppHandle> app, std::shared_ptr<state::AppState> state, std::string id,
                       state::CancelFlag cancel, validation::ScanSnapshot s, JobOptions options) {
    jobs::Report job(kKind, std::move(app), std::move(state), std::move(id), std::move(cancel));
    // The body moves the snapshot out, so it can run only once. It refers to this function's
    // parameters, which last because the runner calls it before returning.
    jobs::Body body = [&](jobs::Report& r) { run_job(r, std::move(s), options); };
    jobs::run(job, body);
  }
  void run(validation::ScanSnapshot s, JobOptions options = {}) {
    // A clock that stands still: the job sees no time pass, so nothing it bases on elapsed time
    // through this clock can vary between runs.
    options.clock = [] { return Clock::time_point{1h}; };
    run_here(app, state, "job", cancel, std::move(s), options);
  }
  // Flattens the events into one string so that a test can compare the whole sequence at once. A
  // progress event adds its phase and counts, as in "progress hashing 0/1; ", any other just its
  // type; the last entry keeps its "; " too.
  std::string types() {
    std::string out;
    for (const auto& e : events()) {
      out += e["type"].get<std::string>();
      if (e["type"] == "progress")
        out += " " + e["phase"].get<std::string>() + " " + std::to_string(e["processedImages"].get<std::uint64_t>()) +
               "/" + std::to_string(e["totalImages"].get<std::uint64_t>());
      out += "; ";
    }
    return out;
  }
  // Gives an empty string when there are no events or the last one is not a failure, so a
  // comparison with an error code fails cleanly instead of reading a missing field.
  std::string final_code() {
    auto all = events();
    return all.empty() || all.back()["type"] != "failed" ? "" : all.back()["error"]["code"].get<std::string>();
  }
  domain::ImageRecord image_file(const std::string& name, const std::string& bytes) {
    fs::create_directories(root.path() / "images");
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a job can open it.
    std::ofstream(root.path() / "images" / name, std::ios::binary) << bytes;
    return testing::image(name);
  }

  // The folders are declared before state because members are initialized in order and state is
  // built from app_data's path.
  ScratchDir app_data, root;
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  project_store::project::ProjectFile file;
  std::shared_ptr<state::AppState> state = testing::make_state(app_data.path());
  // Nothing sets this flag, so jobs started through run() are never cancelled; the cancel tests
  // use the flag from their own registration.
  state::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

// With no images hashing still reports once, as 0/0. The rules phase counts to 1 even here, so its
// total is not the number of images.
TEST_F(ValidationJob, AnEmptyProjectSendsHashingThenRulesThenCompleted) {
  open(root.path());
  run(snapshot());
  EXPECT_EQ(types(), "progress hashing 0/0; progress rules 0/1; progress rules 1/1; completed; ");
  const auto last = events().back();
  EXPECT_EQ(last["jobId"], "job");
  ASSERT_TRUE(fs::exists(validator::scan::findings_path(root.path())));
  auto stored = validator::scan::read_stored_findings(root.path());
  ASSERT_TRUE(stored);
  // The final event and the file on disk must carry the same findings.
  EXPECT_EQ(validator::scan::findings_to_json(stored->findings), last["findings"]);
  EXPECT_TRUE(last["ranAt"].get<std::string>().ends_with("Z"));
}

TEST_F(ValidationJob, ACompletedScanFoldsItsHashesAndStampsIntoTheCaches) {
  const auto image = image_file("a.jpg", "pixels");
  open(root.path(), {image});
  run(snapshot());
  EXPECT_EQ(types(), "progress hashing 0/1; progress hashing 1/1; progress rules 0/1; progress rules 1/1; completed; ");
  auto slot = state->open_project.lock_recover();
  EXPECT_EQ((*slot)->content_hashes.at(image.id), platform::Sha256::hex("pixels"));
  // The stamp's length is the file's size in bytes: "pixels" has 6.
  EXPECT_EQ((*slot)->hash_stamps.at(image.id).len, 6u);
}

// The snapshot is taken before the change and the job runs after it, so the job meets a project
// that no longer matches. The second case changes the project at the same root and the third
// changes the root of the same project, so neither check alone would catch both.
TEST_F(ValidationJob, AProjectClosedOrReplacedMeanwhileLeavesTheCachesAlone) {
  const auto image = image_file("a.jpg", "pixels");
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  ScratchDir elsewhere;
  const Case cases[] = {
      {"closed", [&] { state->open_project.lock_recover()->reset(); }},
      {"another project", [&] {
         file = testing::project_file();
         open(root.path(), {image});
       }},
      {"the same id elsewhere", [&] { open(elsewhere.path(), {image}); }},
  };
  for (const Case& c : cases) {
    file = testing::project_file();
    open(root.path(), {image});
    auto s = snapshot();
    c.change();
    // Without this, a run that sent nothing would still pass on the failure left by the case
    // before.
    app->events.clear();
    run(std::move(s));
    EXPECT_EQ(final_code(), kProjectClosedCode) << c.name;
    auto slot = state->open_project.lock_recover();
    // The closed case leaves the slot empty, so there are no caches to look at.
    if (*slot) {
      EXPECT_TRUE((*slot)->content_hashes.empty()) << c.name;
    }
    EXPECT_FALSE(fs::exists(validator::scan::findings_path(root.path()))) << c.name;
  }
}

TEST_F(ValidationJob, TheSameFolderReopenedStillTakesTheScan) {
  const auto image = image_file("a.jpg", "pixels");
  // Appending an empty path adds a trailing slash. The reopened root ends in two, so the roots
  // differ as text but not by components.
  open(root.path() / "", {image});
  auto s = snapshot();
  open(root.path().string() + "//", {image});
  run(std::move(s));
  EXPECT_EQ(events().back()["type"], "completed");
  EXPECT_EQ(state->open_project.lock_recover()->value().content_hashes.size(), 1u);
}

TEST_F(ValidationJob, AThrowingHashingThreadEndsThePanickedWay) {
  std::vector<domain::ImageRecord> images;
  for (int i = 0; i < 8; ++i) images.push_back(image_file("i" + std::to_string(i) + ".jpg", std::to_string(i)));
  open(root.path(), images);
  JobOptions options;
  // Only i3.jpg throws; the other seven files get their real hash, so the failure comes amid work
  // that succeeds.
  options.hash = [](int fd, const fs::path& p) -> std::optional<std::string> {
    if (p.filename() == "i3.jpg") throw std::runtime_error("boom");
    return validator::scan::hash_descriptor(fd);
  };
  run(snapshot(), options);
  EXPECT_EQ(final_code(), kPanickedCode);
  EXPECT_EQ(events().back()["error"]["message"], kPanickedMessage);
  // Hashes from the files that did succeed are dropped as well.
  EXPECT_TRUE(state->open_project.lock_recover()->value().content_hashes.empty());
}

TEST_F(ValidationJob, CancelDuringHashingSendsCancelledAndForgetsTheJob) {
  std::vector<domain::ImageRecord> images;
  for (int i = 0; i < 4; ++i) images.push_back(image_file("i" + std::to_string(i) + ".jpg", std::to_string(i)));
  open(root.path(), images);
  std::promise<void> reached, released;
  auto hold = released.get_future().share();
  // Hashing may call the hook from several threads. The exchange lets just one of them through,
  // since a second set_value on the same promise would throw.
  std::atomic<bool> first{true};
  // Started by hand so the hashing callback can hold the job at a known step.
  auto registration = state->validation_jobs.register_job();
  // The snapshot is taken here on the test's thread, before the new one starts. The rest is
  // captured by reference, so the join below must come before these locals go away.
  std::thread job([&, s = snapshot()]() mutable {
    JobOptions options;
    options.hash = [&](int fd, const fs::path&) {
      if (first.exchange(false)) {
        reached.set_value();
        hold.wait();
      }
      return validator::scan::hash_descriptor(fd);
    };
    run_here(app, state, registration.job_id, registration.cancel, std::move(s), options);
  });
  reached.get_future().wait();
  // An empty result means the cancel was accepted. It comes before the release, so the flag is
  // already set when the held hash goes on.
  EXPECT_FALSE(jobs::cancel(*state, kKind, registration.job_id));
  released.set_value();
  job.join();
  EXPECT_EQ(events().back()["type"], "cancelled");
  // The job has ended and left the registry, so the same call now reports that it was not found.
  auto again = jobs::cancel(*state, kKind, registration.job_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, kKind.not_found_code);
  EXPECT_FALSE(fs::exists(validator::scan::findings_path(root.path())));
}

// Passes events on to `inner`, and sets `flag` when the rules phase begins: after the scan's
// last poll before the rules.
class CancelAtRules final : public run::AppHandle {
 public:
  CancelAtRules(test::FakeApp& inner, std::atomic<bool>& flag) : inner_(inner), flag_(flag) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // The defaults keep events without these fields from matching. "rules 0/1" sets the flag,
    // while "rules 1/1" and "hashing 0/1" do not. The flag is set before the event is passed on.
    if (payload.value("phase", "") == "rules" && payload.value("processedImages", 1) == 0) flag_.store(true);
    inner_.emit(event, payload);
  }
  std::optional<std::filesystem::path> log_dir() const override { return inner_.log_dir(); }
  std::optional<std::filesystem::path> data_dir() const override { return inner_.data_dir(); }
  std::string version() const override { return inner_.version(); }

 private:
  // Both are borrowed, so the fake app and the flag must outlive this handle.
  test::FakeApp& inner_;
  std::atomic<bool>& flag_;
};

TEST_F(ValidationJob, CancelWhileTheRulesRunSendsCancelledAndChangesNothing) {
  const auto image = image_file("a.jpg", "pixels");
  open(root.path(), {image});
  auto registration = state->validation_jobs.register_job();
  auto cancelling = std::make_shared<CancelAtRules>(*app, *registration.cancel);
  run_here(cancelling, state, registration.job_id, registration.cancel, snapshot(), {});
  EXPECT_TRUE(registration.cancel->load());
  EXPECT_EQ(types(), "progress hashing 0/1; progress hashing 1/1; progress rules 0/1; cancelled; ");
  EXPECT_FALSE(fs::exists(validator::scan::findings_path(root.path())));
  // Hashing had finished at 1/1, but a cancelled job does not fold its hashes in.
  EXPECT_TRUE(state->open_project.lock_recover()->value().content_hashes.empty());
  EXPECT_FALSE(state->validation_jobs.contains(registration.job_id));
}

TEST_F(ValidationJob, TwoScansStartedBackToBackBothCompleteUnderTheirOwnIds) {
  const auto image = image_file("a.jpg", "pixels");
  open(root.path(), {image});
  std::shared_ptr<run::AppHandle> app_ptr = app;
  auto first = start(app_ptr, state);
  auto second = start(app_ptr, state);
  ASSERT_TRUE(std::holds_alternative<Json>(first));
  ASSERT_TRUE(std::holds_alternative<Json>(second));
  const std::string first_id = std::get<Json>(first).get<std::string>();
  const std::string second_id = std::get<Json>(second).get<std::string>();
  EXPECT_NE(first_id, second_id);
  // A job leaves the registry before its last event, so wait for both final events.
  const auto ended = [&] {
    // Counts every event that is not progress as final; each of the two jobs should send one.
    int finals = 0;
    for (const auto& e : events()) finals += e["type"] != "progress";
    return finals == 2;
  };
  // A stuck job then fails the test instead of hanging it.
  const auto deadline = Clock::now() + 60s;
  while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ended());
  EXPECT_EQ(state->validation_jobs.size(), 0u);
  for (const std::string& id : {first_id, second_id}) {
    std::string sequence;
    // The two jobs may interleave their events, so the order is checked for one id at a time.
    for (const auto& e : events()) {
      if (e["jobId"] != id) continue;
      sequence += e["type"].get<std::string>();
      if (e["type"] == "progress") sequence += " " + e["phase"].get<std::string>();
      sequence += "; ";
    }
    EXPECT_EQ(sequence, "progress hashing; progress hashing; progress rules; progress rules; completed; ") << id;
  }
  EXPECT_TRUE(validator::scan::read_stored_findings(root.path()));
}

TEST_F(ValidationJob, AFullQueueRefusesAStartAndLeavesNoEntry) {
  open(root.path());
  std::promise<void> release;
  auto hold = release.get_future().share();
  std::latch running(scheduler::kWorkerCount);
  for (int i = 0; i < static_cast<int>(scheduler::kWorkerCount); ++i)
    ASSERT_TRUE(state->scheduler.schedule_detached(scheduler::JobPriority::Interactive, [&, hold](const auto&) {
      running.count_down();
      hold.wait();
    }));
  // Each blocker must be on a worker before the queue is filled; one still waiting would take up a
  // place meant for the fillers.
  running.wait();
  // No worker is free to take these, so they fill the queue to its limit and the start below finds
  // no room.
  for (std::size_t i = 0; i < scheduler::kMaxWaiting; ++i)
    ASSERT_TRUE(state->scheduler.schedule_detached(scheduler::JobPriority::Bulk, [](const auto&) {}));
  std::shared_ptr<run::AppHandle> app_ptr = app;
  auto outcome = start(app_ptr, state);
  // The outcome is already decided, so the workers are let go before the asserts, which can leave
  // the test early.
  release.set_value();
  ASSERT_TRUE(std::holds_alternative<kestrova::domain::ErrorEnvelope>(outcome));
  EXPECT_EQ(std::get<kestrova::domain::ErrorEnvelope>(outcome).code, "work.queue_full");
  EXPECT_EQ(state->validation_jobs.size(), 0u);
  EXPECT_TRUE(app->events.empty());
}

// The refusal comes back as the return value alone: no job is registered and no event is sent.
TEST_F(ValidationJob, StartWithoutAProjectRegistersNothing) {
  std::shared_ptr<run::AppHandle> app_ptr = app;
  auto outcome = start(app_ptr, state);
  ASSERT_TRUE(std::holds_alternative<kestrova::domain::ErrorEnvelope>(outcome));
  EXPECT_EQ(std::get<kestrova::domain::ErrorEnvelope>(outcome).code, kNoProjectCode);
  EXPECT_EQ(state->validation_jobs.size(), 0u);
  EXPECT_TRUE(app->events.empty());
}

}  // namespace
}  // namespace kestrova::desktop::commands::validation_jobs
