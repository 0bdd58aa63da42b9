// The end of the process: every kind of job is told to stop and waited for, what waits is let go
// unrun, and only a job that outlives the bound keeps the state from being torn down.
#include "run/shutdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jobs/runner.hpp"
#include "kestrova/platform/log.hpp"
#include "project/app_state.hpp"
#include "project/temp_dir.hpp"
#include "runtime/blocking_pool.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::run {
namespace {

using namespace std::chrono_literals;
using state::AppState;

jobs::JobKind kind_of(std::string_view event, state::JobRegistry AppState::*registry) {
  return {event, "x_cancel", "", "", registry, scheduler::JobPriority::Interactive, "test"};
}

// One kind for each registry of the state; the sync kind's body reads only its registry's flag,
// as the sync jobs do.
const jobs::JobKind kKinds[] = {
    kind_of("project-job", &AppState::project_jobs),     kind_of("sync-job", &AppState::sync_jobs),
    kind_of("validation-job", &AppState::validation_jobs), kind_of("export-job", &AppState::export_jobs),
    kind_of("segmenter-job", &AppState::segmenter_jobs),
};

class Shutdown : public ::testing::Test {
 protected:
  std::size_t finals(std::string_view type) {
    std::size_t n = 0;
    for (const auto& [name, payload] : app->emitted()) n += payload.value("type", "") == type;
    return n;
  }
  testing::ScratchDir dir;
  std::shared_ptr<AppState> state = testing::make_state(dir.path());
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
};

TEST_F(Shutdown, EveryJobIsCancelledAndWaitedForAndWhatWaitsGoesUnrun) {
  // The first four kinds take the four workers, each until its own registry's flag is set.
  std::atomic<int> running{0};
  std::atomic<int> held{0};
  for (int i = 0; i < scheduler::kWorkerCount; ++i) {
    jobs::StartOptions options;
    options.hold = jobs::on_release([&held] { --held; });
    ++held;
    auto started = jobs::start(app, state, kKinds[i], [&running](jobs::Report& job) {
      ++running;
      while (!job.cancel_flag()->load()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);  // cleaning up, as an export removes its staging folder
      job.cancel();
    }, std::move(options));
    ASSERT_TRUE(std::holds_alternative<commands::Json>(started));
  }
  while (running.load() < scheduler::kWorkerCount) std::this_thread::sleep_for(1ms);
  // The fifth waits, with what it holds; an asynchronous command waits on a queued result.
  std::atomic<bool> ran{false};
  jobs::StartOptions options;
  options.hold = jobs::on_release([&held] { --held; });
  ++held;
  ASSERT_TRUE(std::holds_alternative<commands::Json>(
      jobs::start(app, state, kKinds[4], [&ran](jobs::Report&) { ran = true; }, std::move(options))));
  auto handle = state->scheduler.schedule(scheduler::JobPriority::Interactive, [](const scheduler::CancelToken&) {
    return 1;
  });
  ASSERT_TRUE(handle);
  std::promise<std::string> waited;
  auto waited_answer = waited.get_future();
  runtime::spawn([&waited, handle = std::move(*handle)]() mutable {
    auto result = handle.wait();
    std::this_thread::sleep_for(50ms);
    waited.set_value(result ? std::string("result") : std::string(result.error().code()));
  });

  ASSERT_TRUE(shut_down(*state));
  EXPECT_EQ(finals("cancelled"), static_cast<std::size_t>(scheduler::kWorkerCount));
  EXPECT_EQ(held.load(), 0) << "a job's hold outlived the shutdown";
  EXPECT_FALSE(ran.load());
  ASSERT_EQ(waited_answer.wait_for(0s), std::future_status::ready) << "an asynchronous command outlived it";
  EXPECT_EQ(waited_answer.get(), "work.worker_failed");
  EXPECT_EQ(state->scheduler.running(), 0u);
  EXPECT_EQ(state->scheduler.waiting(), 0u);

  for (int i = 0; i < scheduler::kWorkerCount; ++i) EXPECT_EQ(((*state).*kKinds[i].registry).size(), 0u) << i;

  // Nothing starts afterwards.
  auto late = jobs::start(app, state, kKinds[0], [&ran](jobs::Report&) { ran = true; });
  ASSERT_TRUE(std::holds_alternative<domain::ErrorEnvelope>(late));
  EXPECT_EQ(std::get<domain::ErrorEnvelope>(late).code, scheduler::kQueueFullCode);
  EXPECT_EQ(state->project_jobs.size(), 0u);
  EXPECT_FALSE(ran.load());
}

TEST_F(Shutdown, AJobThatOutlivesTheBoundKeepsTheStateUp) {
  platform::log::ScopedCapture capture(platform::log::Level::Warn);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> running{false};
  ASSERT_TRUE(std::holds_alternative<commands::Json>(jobs::start(app, state, kKinds[1], [&](jobs::Report& job) {
    running = true;
    open.wait();  // deaf to its cancel
    job.finish("completed");
  })));
  while (!running.load()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(shut_down(*state, 100ms));
  const auto warned = capture.sink().find(kWorkOutlivedExit);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields.at(0).second, 1);
  gate.set_value();
  EXPECT_TRUE(state->scheduler.wait_idle(std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(shut_down(*state, 100ms));
}

}  // namespace
}  // namespace kestrova::desktop::run
