/*
 * Checks that work on a file system that may hang is waited for only within limits. Flights runs
 * each piece of work on a thread of its own and gives the caller the answer, or nullopt when the
 * deadline passes, the bound on threads is reached or the caller cancels; probe() and
 * run_on_share() are the calls made for a dataset root. A hang is played by a Gate whose work
 * blocks until the test releases it. Tests that leave work blocked release the gate and wait for
 * outstanding() to reach zero before their Flights goes out of scope.
 */
#include "kestrova/project_store/reachability.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "kestrova/platform/share_watch.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::reachability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_bytes;

TEST(Probe, WhatTheRootHolds) {
  TempDir d;
  // An empty object is enough here, as the probe asks whether the project file is there and not
  // whether it can be opened as a project.
  write_bytes(d / "project/.kestrova/project.json", "{}");
  write_bytes(d / "file.txt", "x");
  fs::create_directories(d / "plain");
  // A folder that bears the project file's name does not count as one.
  fs::create_directories(d / "dirfile/.kestrova/project.json");
  fs::create_symlink(d / "project", d / "link");
  struct Case {
    const char* root;
    Reachability expected;
  } cases[] = {{"project", Reachability::Available}, {"link", Reachability::Available},
               {"file.txt", Reachability::Missing},  {"plain", Reachability::Missing},
               {"dirfile", Reachability::Missing},   {"missing", Reachability::Missing}};
  for (const Case& c : cases) EXPECT_EQ(probe(d / c.root, 5s), c.expected) << c.root;
  // Adding the largest duration to the current time would overflow, and a deadline that wrapped
  // into the past would give up at once. The expected answer shows that it is taken as a very long
  // wait.
  EXPECT_EQ(probe(d / "project", std::chrono::nanoseconds::max()), Reachability::Available) << "overflowing deadline";
}

// Work that holds a marked file-system call open until released.
struct Gate {
  // Must stay above `released`: members are initialised in the order of their declaration, and
  // that one is made from this promise. It can be set only once.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto stalled_call() {
    // The lambda holds its own copy of the shared future, so several threads can wait on one gate
    // and a single release frees them all.
    return [released = released] {
      // Marks the wait as a file-system call in progress, which is what a limit for each call is
      // measured on.
      const platform::share_watch::Call call;
      released.wait();
      return 1;
    };
  }
};

TEST(Flights, AZeroDeadlineAnswersOnlyWhatIsAlreadyThere) {
  Flights flights(4);
  Gate gate;
  EXPECT_EQ(flights.run<int>({}, Measure::whole, 0ns, gate.stalled_call()), std::nullopt);
  gate.release.set_value();
  while (flights.outstanding() > 0) std::this_thread::sleep_for(1ms);
}

TEST(Flights, AKeyStillRunningIsJoinedAndTheBoundStartsNoMore) {
  Flights flights(3);
  Gate gate;
  std::atomic<int> started{0};
  // Counts the work that really ran; a question that joins a running one never runs its own.
  auto counted = [&, inner = gate.stalled_call()] {
    started.fetch_add(1);
    return inner();
  };
  // The first question starts the thread and the other 39 join it, each giving up after its own
  // millisecond.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(flights.run<int>("stuck", Measure::whole, 1ms, counted), std::nullopt);
  EXPECT_EQ(flights.outstanding(), 1U) << "forty questions of one root, one thread";
  // Two more keys bring the threads to three, the bound given to the constructor.
  EXPECT_EQ(flights.run<int>("b", Measure::whole, 1ms, counted), std::nullopt);
  EXPECT_EQ(flights.run<int>("c", Measure::whole, 1ms, counted), std::nullopt);
  EXPECT_EQ(flights.outstanding(), 3U);
  // At the bound, a healthy question gets no answer and no thread.
  EXPECT_EQ(flights.run<int>("d", Measure::whole, 5s, [] { return 2; }), std::nullopt);
  EXPECT_EQ(flights.outstanding(), 3U);
  // A thread is outstanding before its work has begun, so the counter may lag for a moment; this
  // waits about a second at most.
  for (int i = 0; i < 1000 && started.load() < 3; ++i) std::this_thread::sleep_for(1ms);  // the threads' own count
  // Three for 42 questions that passed `counted`: one for each key.
  EXPECT_EQ(started.load(), 3);
  gate.release.set_value();
  while (flights.outstanding() > 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(flights.run<int>("d", Measure::whole, 5s, [] { return 2; }), 2) << "room again once they ended";
}

// One root's stuck calls never take another root's threads: once a call on it was left behind,
// the root gets a few threads, and a question past them waits its deadline for one to end,
// without a thread of its own, while other roots answer as before.
TEST(Flights, ARootWithAStuckCallIsBoundedAloneAndWaitsForItsOwnThreads) {
  // Up to 64 threads in all, but three for a root on which a call was left behind.
  Flights flights(64, 3);
  Gate gate;
  const auto on = [](std::string_view root, std::chrono::nanoseconds timeout) {
    // Without a key the questions are not joined, so each one needs a thread of its own.
    return Question{{}, root, Measure::whole, timeout};
  };
  // Each call outlives its 1 ms, so after three rounds the root has used up its share.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(flights.run<int>(on("/share", 1ms), gate.stalled_call()), std::nullopt);
  EXPECT_EQ(flights.outstanding(), 3U);
  EXPECT_EQ(flights.run<int>(on("/share", 50ms), [] { return 2; }), std::nullopt);
  EXPECT_EQ(flights.outstanding(), 3U) << "no thread for a question past the root's bound";
  EXPECT_EQ(flights.run<int>(on("/local", 30s), [] { return 2; }), 2);
  // A root with nothing stuck runs as many calls at once as it is asked.
  Gate slow;
  std::vector<std::thread> healthy;
  std::atomic<int> answered{0};
  // Five at once is more than the three above, and allowed, since no call on this root was left
  // behind. The 30 s limit keeps it that way while the gate is closed.
  for (int i = 0; i < 5; ++i)
    healthy.emplace_back([&] {
      if (flights.run<int>(on("/busy", 30s), slow.stalled_call()) == 1) answered.fetch_add(1);
    });
  // Three stuck threads on /share and five on /busy make eight.
  for (int i = 0; i < 10'000 && flights.outstanding() < 8; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(flights.outstanding(), 8U);
  slow.release.set_value();
  for (auto& t : healthy) t.join();
  EXPECT_EQ(answered.load(), 5);
  // The share answers again while a question waits: the stuck threads end and it is answered.
  std::thread answer_again([&] {
    // Releases only once the question below is seen waiting; earlier, the stuck threads could end
    // before it was asked, and the wait would go untested.
    for (int i = 0; i < 10'000 && flights.waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
    gate.release.set_value();
  });
  EXPECT_EQ(flights.run<int>(on("/share", 30s), [] { return 2; }), 2);
  answer_again.join();
  while (flights.outstanding() > 0) std::this_thread::sleep_for(1ms);
}

TEST(Flights, ACancelEndsTheWaitWithoutWaitingForTheDeadline) {
  Flights flights(4);
  Gate gate;
  const auto start = std::chrono::steady_clock::now();
  // True from 50 ms after the start. Both rounds share that start, so the second one is cancelled
  // from the outset.
  const std::function<bool()> cancelled = [&] { return std::chrono::steady_clock::now() - start > 50ms; };
  for (const Measure measure : {Measure::whole, Measure::per_call})
    EXPECT_EQ(flights.run<int>(Question{{}, "/share", measure, 60s, &cancelled}, gate.stalled_call()), std::nullopt);
  // Far below the 60 s deadline, so only the cancel can have ended the waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  gate.release.set_value();
  while (flights.outstanding() > 0) std::this_thread::sleep_for(1ms);
}

TEST(RunOnShare, LongWorkOfQuickCallsFinishesAndOneStalledCallGivesUp) {
  Flights flights(4);
  // Ten quick calls with 30 ms of work between them: far past a 20 ms deadline in all.
  auto long_healthy = [] {
    int calls = 0;
    for (int i = 0; i < 10; ++i) {
      { const platform::share_watch::Call call; ++calls; }
      // The pause lies outside the marked call, so it is not held against the share. Ten of them
      // take 300 ms, while no single call comes near the 20 ms limit.
      std::this_thread::sleep_for(30ms);
    }
    return calls;
  };
  EXPECT_EQ(run_on_share<int>(20ms, long_healthy, flights), 10);

  Gate gate;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_on_share<int>(50ms, gate.stalled_call(), flights), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The caller must grant the full 50 ms before it gives up on the stalled call.
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(flights.outstanding(), 1U) << "the stalled thread is left to finish alone";
  gate.release.set_value();
  while (flights.outstanding() > 0) std::this_thread::sleep_for(1ms);
}

TEST(RunOnShare, AFailingWorkIsNoAnswerAtOnce) {
  Flights flights(2);
  const auto start = std::chrono::steady_clock::now();
  // The exception ends on the worker's side and reaches the caller as no answer, without using up
  // the 10 s.
  EXPECT_EQ(run_on_share<int>(10s, [] () -> int { throw std::runtime_error("gone"); }, flights), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ShareWatch, CallsOutsideAWatchedThreadCostNothingAndDoNotNest) {
  // A marked call is recorded only in the watch attached to its own thread, and a start of 0 means
  // that no call is open.
  platform::share_watch::Watch watch;
  { const platform::share_watch::Call unwatched; }
  EXPECT_EQ(watch.call_started.load(), 0);
  platform::share_watch::attach(&watch);
  {
    const platform::share_watch::Call outer;
    const auto started = watch.call_started.load();
    EXPECT_NE(started, 0);
    { const platform::share_watch::Call inner; }
    // Were the inner call to reset or clear the start, a long outer call would look new or
    // finished and could never be found to have stalled.
    EXPECT_EQ(watch.call_started.load(), started) << "the inner call leaves the outer start in place";
  }
  EXPECT_EQ(watch.call_started.load(), 0);
  // The thread lives on after this local watch, so it has to be detached before the watch is
  // destroyed.
  platform::share_watch::attach(nullptr);
}

}  // namespace
}  // namespace kestrova::project_store::reachability
