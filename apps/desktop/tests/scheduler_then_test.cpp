/*
 * Checks how results reach callbacks. A continuation given to a job handle runs on the worker with
 * the value or the failure, or at once when the job has already finished. A LateAnswer passes on
 * one settled value, or its fallback error when it is destroyed unsettled.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "commands/dispatcher.hpp"
#include "kestrova/platform/log.hpp"
#include "scheduler/work_scheduler.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::scheduler {
namespace {

using Outcome = std::expected<int, SchedulerError>;

TEST(JobContinuation, RunsOnTheWorkerWithTheResultOrTheFailure) {
  auto s = WorkScheduler::create();
  ASSERT_TRUE(s);
  platform::log::ScopedCapture capture;  // the throwing job's report
  struct Case {
    const char* name;
    std::function<int()> body;
    Outcome expected;
  } cases[] = {
      {"answers", [] { return 7; }, 7},
      {"throws", []() -> int { throw std::runtime_error("boom"); },
       std::unexpected(SchedulerError{SchedulerError::Kind::WorkerFailed})},
  };
  for (auto& c : cases) {
    // Holds the job back until the continuation is set and the handle dropped, so the case where
    // the job finishes first cannot occur here.
    std::promise<void> gate;
    auto handle = s->schedule(JobPriority::Interactive, [&, open = gate.get_future().share()](const CancelToken&) {
      open.wait();
      return c.body();
    });
    ASSERT_TRUE(handle) << c.name;
    std::promise<std::pair<Outcome, std::thread::id>> got;
    handle->then([&got](Outcome o) { got.set_value({o, std::this_thread::get_id()}); });
    // Assigning an error destroys the handle inside. The continuation must still get the job's
    // real outcome, not this QueueFull.
    handle = decltype(handle)(std::unexpected(SchedulerError{SchedulerError::Kind::QueueFull}));  // drop: no cancel
    gate.set_value();
    auto [outcome, thread] = got.get_future().get();
    EXPECT_EQ(outcome, c.expected) << c.name;
    EXPECT_NE(thread, std::this_thread::get_id()) << c.name;
  }
}

TEST(JobContinuation, RunsAtOnceWhenTheJobHasFinished) {
  auto s = WorkScheduler::create();
  auto handle = s->schedule(JobPriority::Interactive, [](const CancelToken&) { return 3; });
  ASSERT_TRUE(handle);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely finished by now
  std::promise<Outcome> got;
  handle->then([&got](Outcome o) { got.set_value(o); });
  EXPECT_EQ(got.get_future().get(), 3);
  // The first then() used up the result, so a second one throws.
  EXPECT_THROW(handle->then([](Outcome) {}), std::logic_error);
}

TEST(LateAnswer, SettlesOnceAndFallsBackWhenDropped) {
  auto settled = std::make_shared<test::Answer>();
  {
    // The destructor runs after settle() and must not replace the 5 with the fallback.
    commands::LateAnswer late(settled, domain::ErrorEnvelope::make("work.worker_failed", "gone"));
    late.settle(commands::Json(5));
  }
  EXPECT_EQ(settled->wait(), R"({"ok":5})");
  // Destroyed without being settled, so the fallback error becomes the answer.
  auto dropped = std::make_shared<test::Answer>();
  { commands::LateAnswer late(dropped, domain::ErrorEnvelope::make("work.worker_failed", "gone")); }
  EXPECT_EQ(dropped->json()["error"]["code"], "work.worker_failed");
}

}  // namespace
}  // namespace kestrova::desktop::scheduler
