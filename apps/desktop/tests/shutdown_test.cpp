// The end of the process: every kind of job is told to stop and waited for, what waits is let go
// unrun, what the process holds in a dataset is let go of, and only work that outlives the bound
// (a job, or a share call that never returns) keeps the state from being torn down.
#include "run/shutdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commands/collaboration/leases.hpp"
#include "commands/collaboration/presence.hpp"
#include "commands/segmenter/download.hpp"
#include "jobs/runner.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/leases.hpp"
#include "kestrova/project_store/presence.hpp"
#include "kestrova/project_store/reachability.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"
#include "runtime/blocking_pool.hpp"
#include "support/fake_app.hpp"
#include "kestrova/testing/scoped_env.hpp"
#include "support/share_calls.hpp"

namespace kestrova::desktop::run {
namespace {

namespace fs = std::filesystem;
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
  testing::ScratchDir dir;
  std::shared_ptr<AppState> state = testing::make_state(dir.path());
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
};

// Each kind takes its turn as the one left waiting, so that every kind is also a running job
// once: four take the four workers, each until its own registry's flag is set.
TEST(ShutdownOfEveryKind, EveryJobIsCancelledAndWaitedForAndWhatWaitsGoesUnrun) {
  static_assert(std::size(kKinds) == scheduler::kWorkerCount + 1);
  for (std::size_t waiting = 0; waiting < std::size(kKinds); ++waiting) {
    SCOPED_TRACE(kKinds[waiting].event);
    testing::ScratchDir dir;
    std::shared_ptr<AppState> state = testing::make_state(dir.path());
    auto app = std::make_shared<test::FakeApp>();
    std::vector<const jobs::JobKind*> running_kinds;
    for (std::size_t i = 0; i < std::size(kKinds); ++i)
      if (i != waiting) running_kinds.push_back(&kKinds[i]);

    std::atomic<int> running{0};
    std::atomic<int> held{0};
    for (const jobs::JobKind* kind : running_kinds) {
      jobs::StartOptions options;
      options.hold = jobs::on_release([&held] { --held; });
      ++held;
      auto started = jobs::start(app, state, *kind, [&running](jobs::Report& job) {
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
        jobs::start(app, state, kKinds[waiting], [&ran](jobs::Report&) { ran = true; }, std::move(options))));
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
    std::size_t cancelled = 0;
    for (const auto& [name, payload] : app->emitted()) {
      if (payload.value("type", "") != "cancelled") continue;
      ++cancelled;
      EXPECT_NE(name, kKinds[waiting].event) << "the waiting job ran";
    }
    EXPECT_EQ(cancelled, static_cast<std::size_t>(scheduler::kWorkerCount));
    EXPECT_EQ(held.load(), 0) << "a job's hold outlived the shutdown";
    EXPECT_FALSE(ran.load());
    ASSERT_EQ(waited_answer.wait_for(0s), std::future_status::ready) << "an asynchronous command outlived it";
    EXPECT_EQ(waited_answer.get(), "work.worker_failed");
    EXPECT_EQ(state->scheduler.running(), 0u);
    EXPECT_EQ(state->scheduler.waiting(), 0u);
    for (const jobs::JobKind& kind : kKinds) EXPECT_EQ(((*state).*kind.registry).size(), 0u) << kind.event;

    // Nothing starts afterwards.
    auto late = jobs::start(app, state, kKinds[waiting], [&ran](jobs::Report&) { ran = true; });
    ASSERT_TRUE(std::holds_alternative<domain::ErrorEnvelope>(late));
    EXPECT_EQ(std::get<domain::ErrorEnvelope>(late).code, scheduler::kQueueFullCode);
    EXPECT_EQ(((*state).*kKinds[waiting].registry).size(), 0u);
    EXPECT_FALSE(ran.load());
  }
}

// A proxy that takes the connection and never answers: the download waits on it, and its
// cancel still ends it within the bound.
TEST_F(Shutdown, ARunningModelDownloadEndsCancelledWithinTheBound) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::atomic<int> accepted{-1};
  std::thread taker([&] { accepted = ::accept(listener, nullptr, nullptr); });  // and never replies
  // The variable the download reads first.
  const test_support::ScopedEnv proxy("ALL_PROXY", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));

  auto started = commands::segmenter::download_start(state, app, "efficientsam-s");
  ASSERT_TRUE(std::holds_alternative<commands::Json>(started));
  const std::string job = std::get<commands::Json>(started).get<std::string>();
  taker.join();
  ASSERT_GE(accepted.load(), 0) << "the download never reached the proxy";
  EXPECT_EQ(state->scheduler.running(), 1u);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(shut_down(*state));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kShutdownBound);
  std::vector<std::string> finals;
  for (const auto& [name, payload] : app->emitted())
    if (payload["jobId"] == job && payload["type"] != "progress") finals.push_back(payload["type"]);
  EXPECT_EQ(finals, (std::vector<std::string>{"cancelled"}));
  EXPECT_EQ(state->segmenter_jobs.size(), 0u);
  ::close(accepted);
  ::close(listener);
}

// Share work that a deadline left behind and that never ends: the bound holds, the state stays.
TEST_F(Shutdown, AShareCallThatNeverReturnsKeepsTheStateUpWithinTheBound) {
  platform::log::ScopedCapture capture(platform::log::Level::Warn);
  std::promise<void> gate;
  std::shared_future<void> share_answers = gate.get_future().share();
  EXPECT_FALSE(project_store::reachability::with_deadline<bool>(10ms, [share_answers] {
    share_answers.wait();
    return true;
  }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(shut_down(*state, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const auto warned = capture.sink().find(kWorkOutlivedExit);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields.at(0).second, 0);
  EXPECT_EQ(warned[0].fields.at(1).second, 1);
  gate.set_value();
  desktop::test::drain_share_calls();
  EXPECT_TRUE(shut_down(*state, 200ms));
}

// What the process holds in the dataset is let go of at its end; another device's lease stays.
TEST_F(Shutdown, TheLeasesAndPresenceRecordHeldAreLetGoOf) {
  namespace leases = project_store::leases;
  testing::ScratchDir dataset;
  *state->open_project.lock_recover() = editing::OpenProject::with_review_sets(
      dataset.path(), testing::project_file(), {}, {}, project_store::review_sets::ReviewSets::empty());
  const auto me = state->identity.lock_recover()->device_id;
  const auto other = project_store::identity::UserIdentity::make_new();
  const std::string mine = domain::ImageId::generate().to_string(), theirs = domain::ImageId::generate().to_string(),
                    given_back = domain::ImageId::generate().to_string();
  ASSERT_TRUE(commands::collaboration::lease_acquire(*state, mine));
  ASSERT_TRUE(commands::collaboration::lease_acquire(*state, leases::kProjectLeaseKey));
  ASSERT_TRUE(commands::collaboration::lease_acquire(*state, given_back));
  ASSERT_TRUE(commands::collaboration::lease_release(*state, given_back));
  ASSERT_TRUE(std::holds_alternative<leases::Acquired>(
      leases::acquire(dataset.path(), theirs, other.user_id, other.device_id, other.display_name)));
  // Asked for the same image, this device is answered with the other's lease and holds nothing.
  EXPECT_EQ(commands::collaboration::lease_acquire(*state, theirs)->device_id, other.device_id);
  ASSERT_TRUE(commands::collaboration::presence_heartbeat(*state, std::nullopt));
  const fs::path presence = project_store::presence::presence_path(dataset.path(), me);
  ASSERT_TRUE(fs::exists(presence));
  ASSERT_TRUE(leases::current_holder(dataset.path(), mine));

  ASSERT_TRUE(shut_down(*state));
  EXPECT_FALSE(leases::current_holder(dataset.path(), mine));
  EXPECT_FALSE(leases::current_holder(dataset.path(), leases::kProjectLeaseKey));
  EXPECT_FALSE(leases::current_holder(dataset.path(), given_back));
  EXPECT_EQ(leases::current_holder(dataset.path(), theirs)->device_id, other.device_id);
  EXPECT_FALSE(fs::exists(presence));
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
