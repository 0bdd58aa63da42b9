/*
 * Runs background project jobs and checks the events and answers they give. A started job gets an
 * id in the state's registry and a Report through which it sends progress and one final event; a
 * cancel request looks up the id and raises a flag that the job itself must notice. Tests that
 * start jobs wait for their final events before returning, because the job bodies use the tests'
 * local variables.
 */
#include "commands/project/jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "commands/project/open.hpp"
#include "project/fixture.hpp"
#include "project_commands/fixture.hpp"

namespace kestrova::desktop::commands::project_jobs {
namespace {

using project::testing::job_id_of;
using project::testing::ProjectEnv;

TEST(ProjectJobEvent, KeysInOrderAndTheErrorAsCodeMessageCorrelation) {
  ProjectEnv env;
  jobs::Report job(kKind, env.app, env.state, "J", nullptr);
  progress(job, "scan", 1, 2, 3);
  job.cancel();
  // A second report is needed because the first has already sent its final event.
  jobs::Report other(kKind, env.app, env.state, "K", nullptr);
  other.fail(domain::ErrorEnvelope::make("a.b", "text"));
  auto events = env.events("project-job");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].dump(),
            R"({"type":"progress","jobId":"J","phase":"scan","processedImages":1,"totalImages":2,"annotationCount":3})");
  EXPECT_EQ(events[1].dump(), R"({"type":"cancelled","jobId":"J"})");
  const auto& failed = events[2];
  std::vector<std::string> keys;
  // Only the key names are compared, so the value of the correlation id is left open.
  for (auto it = failed["error"].begin(); it != failed["error"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "correlationId"}));
  EXPECT_EQ(failed.begin().key(), "type");
}

TEST(ProjectJobs, CancellingTwiceGivesOneCancelledAndThenTheIdIsGone) {
  ProjectEnv env;
  std::atomic<bool> started{false}, both_sent{false};
  auto started_job = start(env.app, env.state, [&](jobs::Report& job) {
    started = true;
    // The job stays until both requests were answered: ending at the first would take its id away.
    while (!job.cancelled() || !both_sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The second call must send nothing, since a job has a single final event.
    job.cancel();
    job.cancel();
  });
  const std::string id = job_id_of(started_job);
  // job_id_of gives an empty string for a refused start, so this also catches a job that never
  // ran.
  ASSERT_EQ(id.size(), 26u);
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The job is held until both_sent is set, so both requests find its id registered and both
  // succeed.
  const auto first = cancel(*env.state, id);
  const auto second = cancel(*env.state, id);
  both_sent = true;
  EXPECT_TRUE(std::holds_alternative<Json>(first));
  EXPECT_TRUE(std::holds_alternative<Json>(second));
  env.wait_for_job_end(id);
  EXPECT_EQ(env.event_types(id), std::vector<std::string>{"cancelled"});
  auto after = cancel(*env.state, id);
  ASSERT_TRUE(std::holds_alternative<domain::ErrorEnvelope>(after));
  EXPECT_EQ(std::get<domain::ErrorEnvelope>(after).code, "project.job_not_found");
  EXPECT_EQ(std::get<domain::ErrorEnvelope>(after).message, "project job is no longer active");
}

// The exception is caught around the job body and becomes a failed event with a general message;
// the text "boom" does not reach it.
TEST(ProjectJobs, AJobThatThrowsEndsWithFailed) {
  ProjectEnv env;
  const std::string id = job_id_of(start(env.app, env.state, [](jobs::Report& job) {
    progress(job, "scan", 0, 0, 0);
    throw std::runtime_error("boom");
  }));
  env.wait_for_job_end(id);
  EXPECT_EQ(env.event_types(id), (std::vector<std::string>{"progress", "failed"}));
  auto last = env.events("project-job").back();
  EXPECT_EQ(last["error"]["code"], "work.worker_failed");
  EXPECT_EQ(last["error"]["message"], "work item ended before producing a result");
}

TEST(ProjectJobs, AFullQueueIsRefusedWithTheRegistryUnchanged) {
  ProjectEnv env;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0};
  // Each job holds its worker until release is set, which keeps the queue full for as long as the
  // test needs.
  auto block = [&](jobs::Report& job) {
    ++running;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    job.cancel();
  };
  std::vector<std::string> ids;
  // These jobs must be running before more are added; one still waiting would use up a queue place
  // and make a later start fail too early.
  for (int i = 0; i < scheduler::kWorkerCount; ++i) ids.push_back(job_id_of(start(env.app, env.state, block)));
  while (running < scheduler::kWorkerCount) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (std::size_t i = 0; i < scheduler::kMaxWaiting; ++i) ids.push_back(job_id_of(start(env.app, env.state, block)));
  const std::size_t registered = env.state->project_jobs.size();
  EXPECT_EQ(registered, ids.size());
  // The refusal comes before the folder is looked at, so the path need not exist. The start must
  // also leave no registration behind, or its id would stay without a job.
  auto refused = project::start_open_job(env.app, env.state, "/nowhere");
  ASSERT_TRUE(std::holds_alternative<domain::ErrorEnvelope>(refused));
  EXPECT_EQ(std::get<domain::ErrorEnvelope>(refused).code, "work.queue_full");
  EXPECT_EQ(std::get<domain::ErrorEnvelope>(refused).message, "work queue is full; try again after current work completes");
  EXPECT_EQ(env.state->project_jobs.size(), registered);
  {
    // Changing the flag under the mutex keeps a worker from missing the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (const auto& id : ids) env.wait_for_job_end(id);
}

TEST(ProjectJobs, IndexReadyNeedsAnOpenProjectWithAReadableIndex) {
  ProjectEnv env;
  emit_index_ready(*env.app, *env.state, "J");
  EXPECT_TRUE(env.events("project-job").empty());
  auto project = editing::OpenProject::with_review_sets(env.app_data.path(), desktop::testing::project_file(), {}, {},
                                                      project_store::review_sets::ReviewSets::empty());
  // The index points at a path that cannot be opened as a database, so there is no revision to
  // announce and the event is left out.
  project.index = project_store::index::ProjectIndex{project.project.project_id, env.app_data / "folder", "gen"};
  std::filesystem::create_directories(env.app_data / "folder");  // a folder where the database should be
  *env.state->open_project.lock_recover() = std::move(project);
  emit_index_ready(*env.app, *env.state, "J");
  EXPECT_TRUE(env.events("project-job").empty());
}

}  // namespace
}  // namespace kestrova::desktop::commands::project_jobs
