/*
 * Checks the scheduler's order, queue limit, failure handling, cancel tokens and stop, then the
 * job start that registers work on top of it. Most tests first block workers on a Gate through
 * occupy, so that the queue's content is known before anything is taken from it; opening the gate
 * lets the work run. Jobs report back through Done or a handle, and the test thread waits on these
 * before it looks at shared results. Where a step follows the job's own code, such as logging or
 * removing a registration, the tests poll with a limit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "jobs/runner.hpp"
#include "kestrova/platform/log.hpp"
#include "logging/panic.hpp"
#include "scheduler/work_scheduler.hpp"
#include "support/temp_dir.hpp"

namespace ks = kestrova::desktop::scheduler;
namespace kc = kestrova::desktop::commands;
namespace kj = kestrova::desktop::jobs;
namespace klog = kestrova::platform::log;
using ks::JobPriority;

namespace {

// Holds a number of workers until opened.
class Gate {
 public:
  // Announces the arrival before blocking, which is what lets wait_for_waiters tell a running job
  // from one that is merely queued.
  void wait_open() {
    std::unique_lock lock(m_);
    ++waiting_;
    // The test thread and the blocked jobs share one condition variable, so all are woken; waking
    // a single one could pick another job and leave the test asleep.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_for_waiters(int n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  // The gate stays open, so a job that arrives later passes straight through.
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Counts arrivals and is not lowered when a job leaves.
  int waiting_ = 0;
  bool open_ = false;
};

ks::WorkScheduler make_scheduler() {
  auto s = ks::WorkScheduler::create();
  EXPECT_TRUE(s) << s.error();
  return std::move(*s);
}

using GatePtr = std::shared_ptr<Gate>;
// Shared ownership keeps the gate alive for jobs still inside wait_open after the test has dropped
// its own pointer.
GatePtr gate() { return std::make_shared<Gate>(); }

// Occupies `n` workers with jobs that wait on `g`; returns once all of them run.
void occupy(ks::WorkScheduler& s, const GatePtr& g, int n) {
  // At least n workers must be idle here. With fewer, some of these jobs stay queued and the wait
  // below does not end.
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(s.schedule_detached(JobPriority::Interactive, [g](const ks::CancelToken&) { g->wait_open(); }));
  g->wait_for_waiters(n);
}

// Counts finished jobs; outlives the jobs that hold it.
struct Done {
  std::mutex m;
  std::condition_variable cv;
  std::size_t count = 0;
  void one() {
    std::lock_guard lock(m);
    ++count;
    cv.notify_all();
  }
  // The count only grows, so a test can wait for 1 and later for a larger number on the same
  // object, and a wait that comes after the jobs returns at once.
  void wait(std::size_t n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return count >= n; });
  }
};

}  // namespace

TEST(WorkScheduler, HighestPriorityFirstThenAcceptanceOrder) {
  auto s = make_scheduler();
  auto others = gate(), first = gate();
  occupy(s, others, ks::kWorkerCount - 1);  // one worker left to serve the queue alone
  occupy(s, first, 1);

  // Deriving from Done lets one mutex guard both the order and the count.
  struct Shared : Done {
    std::vector<std::string> order;
  };
  auto shared = std::make_shared<Shared>();
  struct Job {
    JobPriority priority;
    std::string name;
  } jobs[] = {{JobPriority::Bulk, "bulk-1"},         {JobPriority::Background, "bg-1"},
              {JobPriority::Bulk, "bulk-2"},         {JobPriority::Interactive, "ui-1"},
              {JobPriority::Background, "bg-2"},     {JobPriority::Interactive, "ui-2"},
              {JobPriority::Bulk, "bulk-3"},         {JobPriority::Interactive, "ui-3"}};
  for (const auto& j : jobs) {
    ASSERT_TRUE(s.schedule_detached(j.priority, [shared, name = j.name](const ks::CancelToken&) {
      {
        // This lock must end before one() is called, since one() takes the same mutex and would
        // deadlock.
        std::lock_guard lock(shared->m);
        shared->order.push_back(name);
      }
      shared->one();
    }));
  }
  // Jobs held at a gate are running and do not count as waiting, so just the eight queued ones are
  // seen.
  EXPECT_EQ(s.waiting(), std::size(jobs));
  // Only the worker held by this gate is freed. With a single worker taking jobs, the order of the
  // names is the order in which the queue gave them out.
  first->open();
  shared->wait(std::size(jobs));
  std::lock_guard lock(shared->m);
  EXPECT_THAT(shared->order,
              ::testing::ElementsAre("ui-1", "ui-2", "ui-3", "bg-1", "bg-2", "bulk-1", "bulk-2", "bulk-3"));
  // Without this the other workers would still be blocked in the gate when the scheduler is
  // destroyed.
  others->open();
}

TEST(WorkScheduler, TheJobAfter256WaitingIsRefusedUntilAWorkerTakesOne) {
  auto s = make_scheduler();
  auto busy = gate();
  occupy(s, busy, ks::kWorkerCount);
  auto done = std::make_shared<Done>();
  // Every worker is held, so nothing leaves the queue while it fills and exactly kMaxWaiting jobs
  // fit.
  for (std::size_t i = 0; i < ks::kMaxWaiting; ++i)
    ASSERT_TRUE(s.schedule_detached(JobPriority::Bulk, [done](const ks::CancelToken&) { done->one(); }));

  // The job's copy of the pointer raises the use count to 2; a count of 1 after the refusal shows
  // that the closure is gone. The value 2 would show that it ran after all.
  auto captured = std::make_shared<int>(1);
  auto refused = s.schedule_detached(JobPriority::Interactive, [captured](const ks::CancelToken&) { *captured = 2; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(captured.use_count(), 1) << "a refused job is released at once";
  EXPECT_EQ(refused.error().code(), "work.queue_full");
  EXPECT_EQ(refused.error().text(), "work queue is full; try again after current work completes");
  EXPECT_EQ(s.waiting(), ks::kMaxWaiting);
  // The limit holds for jobs with a handle too, and Interactive priority does not get past it.
  auto refused_handle = s.schedule(JobPriority::Interactive, [](const ks::CancelToken&) { return 1; });
  EXPECT_FALSE(refused_handle);

  busy->open();
  done->wait(1);  // a worker took one: there is room again
  auto handle = s.schedule(JobPriority::Interactive, [](const ks::CancelToken&) { return 7; });
  ASSERT_TRUE(handle);
  EXPECT_EQ(*handle->wait(), 7);
  EXPECT_EQ(*captured, 1);
  done->wait(ks::kMaxWaiting);
}

TEST(WorkScheduler, AFailingJobIsReportedAndTheWorkersCarryOn) {
  // Declared before the scheduler and so destroyed after it, which keeps the capture in place for
  // reports from workers that are still finishing.
  klog::ScopedCapture capture(klog::Level::Info);
  auto s = make_scheduler();
  auto failing = s.schedule(JobPriority::Interactive, [](const ks::CancelToken&) -> int {
    throw std::runtime_error("broken job");
  });
  ASSERT_TRUE(failing);
  // The exception does not reach the waiting thread; it arrives as an error value.
  auto result = failing->wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "work.worker_failed");
  EXPECT_EQ(result.error().text(), "work item ended before producing a result");

  // Twice as many failures as workers: if a throw ended its worker, none would be left for the
  // good jobs below.
  for (int i = 0; i < 2 * ks::kWorkerCount; ++i) ASSERT_TRUE(s.schedule_detached(JobPriority::Bulk, [](auto&) {
    throw std::logic_error("detached and broken");
  }));
  std::vector<ks::JobHandle<int>> later;
  // Same priority as the broken jobs and accepted later, so these are taken only after all the
  // broken ones have been.
  for (int i = 0; i < 2 * ks::kWorkerCount; ++i)
    later.push_back(*s.schedule(JobPriority::Bulk, [i](const ks::CancelToken&) { return i; }));
  for (int i = 0; i < 2 * ks::kWorkerCount; ++i) EXPECT_EQ(*later[static_cast<std::size_t>(i)].wait(), i);

  // Broken jobs taken before the last good ones may still be reporting.
  const std::size_t expected = 1u + 2 * ks::kWorkerCount;
  // Gives up after about two seconds, 400 times 5 ms, and leaves it to the assertions below to
  // fail.
  for (int i = 0; i < 400 && capture.sink().find(ks::kJobPanicked).size() < expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Each failure leaves two records, one under kPanicMessage and one under kJobPanicked. With four
  // workers that is 1 + 8 = 9 of each.
  auto panics = capture.sink().find(kestrova::desktop::logging::kPanicMessage);
  ASSERT_EQ(panics.size(), expected);
  // The awaited job had failed before the detached ones were scheduled, so its record comes first.
  EXPECT_EQ(panics[0].target, kestrova::desktop::logging::kPanicTarget);
  EXPECT_THAT(panics[0].fields.at(0).second.get<std::string>(), ::testing::HasSubstr("broken job"));
  EXPECT_EQ(capture.sink().find(ks::kJobPanicked).size(), expected);
}

TEST(WorkScheduler, TokensHandlesAndWorkerNames) {
  auto s = make_scheduler();
  auto busy = gate();
  occupy(s, busy, ks::kWorkerCount);
  struct Shared : Done {
    // Both flags start at the opposite of the expected value, so a job that did not write its flag
    // fails the test.
    std::atomic<bool> dropped_saw_token{false};
    std::atomic<bool> detached_token{true};
  };
  auto shared = std::make_shared<Shared>();
  {
    // The workers are all held, so the handle is gone before this job can start and read its
    // token.
    auto h = s.schedule(JobPriority::Interactive, [shared](const ks::CancelToken& t) {
      shared->dropped_saw_token = t->load();
      shared->one();
      return 0;
    });
    ASSERT_TRUE(h);
  }  // dropped before it starts
  // No handle exists that could be dropped, so the token stays unset.
  ASSERT_TRUE(s.schedule_detached(JobPriority::Interactive, [shared](const ks::CancelToken& t) {
    shared->detached_token = t->load();
    shared->one();
  }));
  busy->open();
  shared->wait(2);
  EXPECT_TRUE(shared->dropped_saw_token) << "a dropped handle still runs its job, with the token set";
  EXPECT_FALSE(shared->detached_token);

  auto name = s.schedule(JobPriority::Interactive, [](const ks::CancelToken&) {
    char buf[32] = {};
    // Linux allows 16 bytes for a thread name with its terminator; "kestrova-work-0" has 15
    // characters and just fits.
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return std::string(buf);
  });
  EXPECT_THAT(*name->wait(), ::testing::MatchesRegex("kestrova-work-[0-3]"));
  // The result can be taken once; a second wait throws instead of blocking.
  EXPECT_THROW((void)name->wait(), std::logic_error);
}

// Events go nowhere.
class Silent final : public kestrova::desktop::run::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  std::optional<std::filesystem::path> log_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return "test"; }
};

// Holds an application state with a working scheduler, which the tests reach as state->scheduler
// because it is moved in.
class JobStart : public ::testing::Test {
 protected:
  JobStart() {
    auto s = ks::WorkScheduler::create();
    state = std::make_shared<kestrova::desktop::state::AppState>(kestrova::project_store::identity::UserIdentity::make_new(), dir.path(), nullptr, nullptr, std::move(*s), false);
  }
  // Declared before the state, so the directory is removed only after the fixture has let go of
  // the state.
  kestrova::desktop::test::TempDir dir;
  std::shared_ptr<kestrova::desktop::state::AppState> state;
  std::shared_ptr<kestrova::desktop::run::AppHandle> app = std::make_shared<Silent>();
  // Outlives the jobs a test leaves running, as every kind of the application does.
  static inline const kj::JobKind kind{"project-job", "project_job_cancel", "", "",
                                       &kestrova::desktop::state::AppState::project_jobs, JobPriority::Interactive,
                                       "test"};
};

TEST_F(JobStart, RegistersRunsAndRemovesItsRegistration) {
  struct Shared : Done {
    std::string job_seen;
    bool registered_while_running = false;
  };
  auto shared = std::make_shared<Shared>();
  auto outcome = kj::start(app, state, kind, [shared](kj::Report& job) {
    // The lock covers the whole body, so the count is raised by hand: one() would lock the same
    // mutex again.
    std::lock_guard lock(shared->m);
    shared->job_seen = job.id();
    shared->registered_while_running = job.state().project_jobs.contains(job.id());
    ++shared->count;
    shared->cv.notify_all();
  });
  auto* id = std::get_if<kc::Json>(&outcome);
  ASSERT_NE(id, nullptr);
  ASSERT_TRUE(id->is_string());
  EXPECT_EQ(id->get<std::string>().size(), 26u);
  shared->wait(1);
  {
    std::lock_guard lock(shared->m);
    EXPECT_EQ(shared->job_seen, id->get<std::string>());
    EXPECT_TRUE(shared->registered_while_running);
  }
  // The registration goes away after the job's function has returned, so the wait above is not
  // enough. This polls for up to a second, 200 times 5 ms.
  for (int i = 0; i < 200 && state->project_jobs.size() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(state->project_jobs.size(), 0u);

  auto again = kj::start(app, state, kind, [](kj::Report&) {});
  EXPECT_NE(std::get<kc::Json>(again), *id) << "every start gets its own id";
}

TEST_F(JobStart, ARefusedStartLeavesNothingRegistered) {
  auto busy = gate();
  // With all workers held and the queue filled to its limit, the next start must be refused.
  occupy(state->scheduler, busy, ks::kWorkerCount);
  for (std::size_t i = 0; i < ks::kMaxWaiting; ++i)
    ASSERT_TRUE(state->scheduler.schedule_detached(JobPriority::Bulk, [](const ks::CancelToken&) {}));
  struct Case {
    std::string_view code;
  } cases[] = {{"work.queue_full"}, {"segmenter.queue_full"}};
  for (const auto& c : cases) {
    // Uses export_jobs, a different registry from the one in the fixture's kind.
    kj::JobKind refused_kind{"export-job", "export_cancel", "", "", &kestrova::desktop::state::AppState::export_jobs,
                             JobPriority::Bulk, "test"};
    // The kind picks the error code for a full queue, while the message stays the same for both
    // codes.
    refused_kind.queue_full_code = c.code;
    auto outcome = kj::start(app, state, refused_kind,
                             [](kj::Report&) { ADD_FAILURE() << "a refused job never runs"; });
    auto* error = std::get_if<kestrova::domain::ErrorEnvelope>(&outcome);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, "work queue is full; try again after current work completes");
    EXPECT_EQ(state->export_jobs.size(), 0u);
  }
  busy->open();
}

TEST(WorkScheduler, StopTellsRunningJobsReleasesWaitingOnesAndRefusesNewOnes) {
  auto s = make_scheduler();
  // Four detached jobs that run until their token is set.
  std::atomic<int> running{0}, told{0};
  // These jobs end only when their token is set, so the workers stay busy until the stop. They
  // refer to locals of the test, which must live until the last job has ended.
  for (int i = 0; i < ks::kWorkerCount; ++i)
    ASSERT_TRUE(s.schedule_detached(JobPriority::Bulk, [&](const ks::CancelToken& token) {
      ++running;
      while (!token->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++told;
    }));
  while (running.load() < ks::kWorkerCount) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Behind them, one whose result is awaited and one whose captures must go unrun.
  std::atomic<bool> ran{false};
  // Interactive priority does not help it: no worker is free to take it.
  auto awaited = s.schedule(JobPriority::Interactive, [&](const ks::CancelToken&) {
    ran = true;
    return 1;
  });
  ASSERT_TRUE(awaited);
  auto released = std::make_shared<int>(0);
  std::weak_ptr<int> watch = released;
  // The pointer is moved into the closure, making it the sole owner. The weak pointer then expires
  // exactly when the closure is destroyed.
  ASSERT_TRUE(s.schedule_detached(JobPriority::Bulk, [held = std::move(released), &ran](const ks::CancelToken&) {
    ran = true;
  }));
  // The four loops are still running, so the 20 ms pass and the answer is false.
  EXPECT_FALSE(s.wait_idle(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  EXPECT_EQ(s.running(), static_cast<std::size_t>(ks::kWorkerCount));

  s.stop();
  EXPECT_EQ(s.waiting(), 0u);
  EXPECT_TRUE(watch.expired()) << "a waiting job's captures outlived the stop";
  // A job thrown away by the stop still answers its handle, with the same code as a job that
  // threw, so the waiter does not hang.
  auto result = awaited->wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "work.worker_failed");
  EXPECT_TRUE(s.wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(told.load(), ks::kWorkerCount);
  EXPECT_EQ(s.running(), 0u);
  EXPECT_FALSE(ran.load());

  auto refused = s.schedule_detached(JobPriority::Interactive, [&](const ks::CancelToken&) { ran = true; });
  ASSERT_FALSE(refused);
  // A stopped scheduler refuses with the same code as a full queue.
  EXPECT_EQ(refused.error().code(), "work.queue_full");
  s.stop();  // a second stop changes nothing
  // The deadline is already due, so this succeeds only because nothing is running.
  EXPECT_TRUE(s.wait_idle(std::chrono::steady_clock::now()));
  EXPECT_FALSE(ran.load());
}
