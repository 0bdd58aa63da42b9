/*
 * Exercises the life of a background job: it is registered under an id, runs a body on the
 * scheduler, reports events through the app handle and ends with a single final event. Event
 * shapes are tested on a `Report` built directly, endings through `run`, and registration, holds
 * and refusal through `start`. The registration and the hold must be gone by the time the final
 * event is sent, so whoever receives it can start again at once. Cancelling goes by id through the
 * job registry and asks the body to stop, which then reports the cancellation itself.
 */
#include "jobs/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "commands/dispatcher.hpp"
#include "project/app_state.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"
#include "support/full_queue.hpp"

namespace kestrova::desktop::jobs {
namespace {

using namespace std::chrono_literals;

// Jobs of this kind register in `export_jobs`, which is why the tests look there for their ids.
const JobKind kTestKind{"test-job", "test_job_cancel", "test.job_not_found", "test job is no longer active",
                        &state::AppState::export_jobs, scheduler::JobPriority::Interactive, "test"};

class Runner : public ::testing::Test {
 protected:
  // Payloads of this kind's event only, in the order they were emitted.
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& [name, payload] : app->emitted())
      if (name == kTestKind.event) out.push_back(payload);
    return out;
  }
  // Polls for at least five seconds at most and then returns without a failure, so the caller
  // still has to check what arrived.
  void wait_for_events(std::size_t n) {
    for (int i = 0; i < 5000 && events().size() < n; ++i) std::this_thread::sleep_for(1ms);
  }
  // A refused start is recorded as a failure and gives an empty id, which lets the test go on
  // without a throw from `std::get`.
  std::string started(Body body, StartOptions options = {}) {
    auto outcome = start(app, state, kTestKind, std::move(body), std::move(options));
    EXPECT_TRUE(std::holds_alternative<Json>(outcome));
    return std::holds_alternative<Json>(outcome) ? std::get<Json>(outcome).get<std::string>() : std::string();
  }

  testing::ScratchDir dir;
  std::shared_ptr<state::AppState> state = testing::make_state(dir.path());
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
};

TEST_F(Runner, EventsCarryTypeThenJobIdThenTheirFieldsAndOnlyTheFirstFinalIsSent) {
  Report job(kTestKind, app, state, "J", nullptr);
  job.note("progress", {{"phase", "scan"}, {"done", 1}});
  job.finish("completed", {{"result", 7}});
  // The final event has already gone out with `finish`, so neither this call nor the `fail` after
  // it adds one: four calls leave two events.
  job.cancel();
  job.fail(domain::ErrorEnvelope::make("a.b", "text"));
  EXPECT_TRUE(job.finished());
  const auto all = events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].dump(), R"({"type":"progress","jobId":"J","phase":"scan","done":1})");
  EXPECT_EQ(all[1].dump(), R"({"type":"completed","jobId":"J","result":7})");
}

TEST_F(Runner, AFailureCarriesTheEnvelopeAsCodeMessageCorrelation) {
  Report job(kTestKind, app, state, "J", nullptr);
  job.fail(domain::ErrorEnvelope::make("a.b", "text"));
  const auto failed = events().at(0);
  EXPECT_EQ(failed.begin().key(), "type");
  EXPECT_EQ(failed["type"], "failed");
  std::vector<std::string> keys;
  // Iteration follows the stored order of the keys, so the comparison checks their order too.
  for (auto it = failed["error"].begin(); it != failed["error"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "correlationId"}));
}

// Repeated, since a job ends on another thread than the one that watches it.
TEST_F(Runner, TheRegistrationThenTheHoldGoBeforeTheFinalEvent) {
  struct Seen {
    bool registered, held;
  };
  // Runs the callback inside `emit`, at the very moment of sending. Looking at the state after
  // collecting the events could miss a registration or hold that was dropped slightly too late.
  class Watching final : public run::AppHandle {
   public:
    std::function<void(const Json&)> on_event;
    void emit(std::string_view, const Json& payload) override { on_event(payload); }
    std::optional<std::filesystem::path> log_dir() const override { return std::nullopt; }
    std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
    std::string version() const override { return "test"; }
  };
  for (int round = 0; round < 200; ++round) {
    // Shared by the body and the release callback, which both run outside this scope.
    auto held = std::make_shared<std::atomic<bool>>(true);
    auto watching = std::make_shared<Watching>();
    std::promise<Seen> at_final;
    watching->on_event = [&](const Json& payload) {
      // Progress comes while the job is still registered and held, and the promise can be set only
      // once, so just the final event is recorded.
      if (payload["type"] == "progress") return;
      at_final.set_value({state->export_jobs.contains(payload["jobId"].get<std::string>()), held->load()});
    };
    auto outcome = start(
        watching, state, kTestKind,
        [held](Report& job) {
          EXPECT_TRUE(held->load()) << "held while the body runs";
          job.note("progress");
          // Tests the character code of the id's last character, so an id ending in `b` (98)
          // throws and one ending in `a` (97) finishes. Over many generated ids both endings are
          // checked for the same order.
          if (job.id().back() % 2 == 0) throw std::runtime_error("half of them throw");
          job.finish("completed");
        },
        {on_release([held] { held->store(false); })});
    ASSERT_TRUE(std::holds_alternative<Json>(outcome));
    const Seen seen = at_final.get_future().get();
    EXPECT_FALSE(seen.registered) << round;
    EXPECT_FALSE(seen.held) << round;
  }
}

TEST_F(Runner, ABodyThatThrowsOrEndsSilentlyEndsWithTheKindsWorkerFailure) {
  // A copy with its own failure code and message; `kTestKind` sets neither and falls back to
  // `work.worker_failed`. `Case` refers to the kind by reference, so this copy must outlive the
  // table.
  JobKind own = kTestKind;
  own.worker_failed_code = "test.panicked";
  own.worker_failed_message = "stopped";
  struct Case {
    const char* name;
    const JobKind& kind;
    Body body;
    const char* code;
  };
  Case cases[] = {
      {"throws", kTestKind, [](Report&) { throw std::runtime_error("boom"); }, "work.worker_failed"},
      {"throws other", kTestKind, [](Report&) { throw 42; }, "work.worker_failed"},
      {"silent", kTestKind, [](Report&) {}, "work.worker_failed"},
      {"own failure", own, [](Report&) { throw std::runtime_error("boom"); }, "test.panicked"},
  };
  for (auto& c : cases) {
    // Each case counts from zero, so exactly one event means the body's ending was reported once
    // and not twice.
    app->events.clear();
    Report job(c.kind, app, state, "J", nullptr);
    run(job, c.body);
    const auto all = events();
    ASSERT_EQ(all.size(), 1u) << c.name;
    EXPECT_EQ(all[0]["type"], "failed") << c.name;
    EXPECT_EQ(all[0]["error"]["code"], c.code) << c.name;
  }
}

TEST_F(Runner, AFullQueueTakesBackTheRegistrationAndTheHoldAndSendsNothing) {
  // Occupies the scheduler's queue before `start` is called, so the refusal comes from the queue
  // and the body must not run.
  test::FullQueue full(state->scheduler);
  bool held = true;
  // The hold is moved into the start options, so a refused start has to drop it, and dropping it
  // is what clears `held`.
  Hold hold = on_release([&held] { held = false; });
  EXPECT_TRUE(held) << "a hold is released when dropped, not before";
  auto refused = start(app, state, kTestKind, [](Report&) { ADD_FAILURE() << "a refused job never runs"; },
                       {std::move(hold), "mine"});
  full.release();
  ASSERT_TRUE(std::holds_alternative<domain::ErrorEnvelope>(refused));
  EXPECT_EQ(std::get<domain::ErrorEnvelope>(refused).code, "work.queue_full");
  EXPECT_FALSE(state->export_jobs.contains("mine"));
  EXPECT_FALSE(held);
  EXPECT_TRUE(events().empty());
}

TEST_F(Runner, AStartUnderTheCallersIdAndItsCancel) {
  std::promise<void> running;
  const std::string id = started(
      [&](Report& job) {
        // Tells the test that the body is running, so the cancel below reaches a job at work and
        // not one still waiting in the queue.
        running.set_value();
        while (!job.cancelled()) std::this_thread::sleep_for(1ms);
        // `cancel` on the registry only raises the flag; the cancelled event is sent when the body
        // answers it here.
        job.cancel();
      },
      {nullptr, "chosen"});
  EXPECT_EQ(id, "chosen");
  running.get_future().wait();
  EXPECT_FALSE(cancel(*state, kTestKind, id));
  EXPECT_FALSE(cancel(*state, kTestKind, id)) << "again, while still registered";
  wait_for_events(1);
  EXPECT_EQ(events().at(0), (Json{{"type", "cancelled"}, {"jobId", "chosen"}}));
  // A bounded wait: if the id were still registered afterwards, the next cancel would return no
  // error and the assertion would fail.
  for (int i = 0; i < 2000 && state->export_jobs.contains(id); ++i) std::this_thread::sleep_for(1ms);
  auto gone = cancel(*state, kTestKind, id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->code, "test.job_not_found");
  EXPECT_EQ(gone->message, "test job is no longer active");
  JobKind quiet = kTestKind;
  quiet.not_found_code = {};
  EXPECT_FALSE(cancel(*state, quiet, id)) << "a kind without a not-found error answers nothing";
}

TEST_F(Runner, TheCancelCommandThroughTheDispatcher) {
  commands::CommandTable table;
  // The command has to be in the table before the dispatcher takes the table over.
  register_cancel(table, kTestKind);
  commands::Dispatcher dispatcher{std::move(table), app};
  dispatcher.manage(state);
  // Registers an id with no job behind it, so the raised flag at the end can only come from the
  // dispatched command.
  auto registration = state->export_jobs.register_job();
  struct Case {
    Json args;
    std::string answer;
  } cases[] = {
      {{{"jobId", registration.job_id}}, R"({"ok":null})"},
      {{{"jobId", "never"}}, "test.job_not_found"},
  };
  for (const auto& c : cases) {
    auto answer = std::make_shared<test::Answer>();
    commands::dispatch_or_refuse(dispatcher, commands::Call{"test_job_cancel", c.args, answer});
    // A substring match, so the refusal is checked by its code alone, whatever surrounds it in the
    // answer.
    EXPECT_NE(answer->wait().find(c.answer), std::string::npos) << answer->wait();
  }
  EXPECT_TRUE(registration.cancel->load());
}

}  // namespace
}  // namespace kestrova::desktop::jobs
