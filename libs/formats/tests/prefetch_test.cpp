/*
 * Checks map_bounded, which applies a function to each item on a few worker threads, or on the
 * calling thread when worker_count gives 0, and returns the results in item order. The tests
 * record thread ids and running counts inside the item function and read them after the call has
 * returned. They also cover a failing item, which is reported differently by workers and by the
 * calling thread.
 */
#include "kestrova/formats/prefetch.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrova::formats::prefetch {
namespace {

std::vector<int> iota(std::size_t n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Records which threads ran items and how many ran at once.
struct Tracker {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> alive{0};
  std::atomic<int> most{0};

  // Pairs with leave() around the work of one item. The mutex guards the set of ids, while the
  // counters are atomic.
  void enter() {
    {
      const std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    const int now = ++alive;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
    // this thread's count is stored or another thread has stored one at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --alive; }
};

class MapBoundedSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MapBoundedSizes, KeepsItemOrderWithTheFirstItemSlowestAndAtMostFourWorkers) {
  const std::size_t n = GetParam();
  const auto items = iota(n);
  Tracker tracker;
  const auto caller = std::this_thread::get_id();
  const auto results = map_bounded(items, [&](const int& item) {
    tracker.enter();
    // Later items finish before item 0, so results stored in order of completion would fail the
    // check below.
    if (item == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    tracker.leave();
    return item * 10;
  });
  ASSERT_EQ(results.size(), n);
  for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(results[k], static_cast<int>(k) * 10);

  const std::size_t expected = worker_count(n);
  // The smallest of the three limits, but a single worker is never used: 3 items on 8 processors
  // give 3, and 1 item gives 0.
  EXPECT_EQ(expected, std::min({kMaxWorkers, available_parallelism(), n}) < 2
                          ? 0
                          : std::min({kMaxWorkers, available_parallelism(), n}));
  EXPECT_LE(tracker.most.load(), static_cast<int>(kMaxWorkers));
  if (expected == 0) {
    // Inline: no thread but the caller's.
    if (n > 0) {
      EXPECT_EQ(tracker.threads, std::set<std::thread::id>{caller});
    }
  } else {
    // Not an equality, because a worker may find no item left when the others were quicker.
    EXPECT_LE(tracker.threads.size(), expected);
    EXPECT_EQ(tracker.threads.count(caller), 0u) << "the calling thread does no item work";
  }
}

// The importers' own batch sizes: 600 images go as 256, 256 and 88.
INSTANTIATE_TEST_SUITE_P(Counts, MapBoundedSizes, ::testing::Values(0, 1, 2, 3, 256, 600));

TEST(MapBounded, WorkerCountFollowsProcessorsAndItems) {
  const std::size_t procs = available_parallelism();
  EXPECT_GE(procs, 1u);
  EXPECT_EQ(worker_count(0), 0u);
  EXPECT_EQ(worker_count(1), 0u);
  EXPECT_EQ(worker_count(2), procs >= 2 ? 2u : 0u);
  EXPECT_EQ(worker_count(3), procs >= 3 ? 3u : procs >= 2 ? 2u : 0u);
  EXPECT_EQ(worker_count(256), procs >= 2 ? std::min<std::size_t>(procs, 4) : 0u);
}

TEST(MapBounded, OneProcessorRunsOnTheCallingThread) {
  // The processor count is the calling thread's affinity: pin a thread to one processor.
  std::vector<std::thread::id> ran;
  std::thread::id pinned;
  std::size_t workers = 99;
  // The affinity is changed on a thread of its own, so the thread that runs the other tests keeps
  // its processors.
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    cpu_set_t current;
    ASSERT_EQ(sched_getaffinity(0, sizeof current, &current), 0);
    // Takes the first processor that the thread may already use, since processor 0 can be outside
    // the allowed set.
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &current)) {
        CPU_SET(c, &one);
        break;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    pinned = std::this_thread::get_id();
    workers = worker_count(256);
    const auto items = iota(5);
    const auto results = map_bounded(items, [&](const int& item) {
      ran.push_back(std::this_thread::get_id());
      return item + 1;
    });
    EXPECT_EQ(results, (std::vector<int>{1, 2, 3, 4, 5}));
  });
  t.join();
  EXPECT_EQ(workers, 0u);
  EXPECT_EQ(ran, std::vector<std::thread::id>(5, pinned));
}

TEST(MapBounded, AThrowingItemIsRethrownOnTheCallerAfterEveryWorkerEnded) {
  if (worker_count(64) < 2) GTEST_SKIP() << "needs two processors";
  const auto items = iota(64);
  std::atomic<int> finished{0};
  std::atomic<int> running{0};
  // Starts at -1 so that a catch block that never ran cannot pass for a count of 0.
  int running_at_catch = -1;
  try {
    (void)map_bounded(items, [&](const int& item) {
      ++running;
      if (item == 5) {
        // Lowered before the throw, so the count returns to 0 only if each started item has ended.
        --running;
        throw std::runtime_error("probe exploded");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++finished;
      --running;
      return item;
    });
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    running_at_catch = running.load();
    EXPECT_EQ(std::string(e.what()), std::string(kWorkerFailed) + ": probe exploded");
  }
  EXPECT_EQ(running_at_catch, 0);
  // The other workers carried on and took the remaining items.
  EXPECT_EQ(finished.load(), 63);
}

TEST(MapBounded, OnTheCallingThreadAFailureEndsTheCallAtThatItem) {
  // One item means no workers, so the exception arrives with its own type and not as the
  // runtime_error with the kWorkerFailed prefix.
  const auto items = iota(1);
  EXPECT_THROW((void)map_bounded(items, [](const int&) -> int { throw std::invalid_argument("bad"); }),
               std::invalid_argument);
}

}  // namespace
}  // namespace kestrova::formats::prefetch
