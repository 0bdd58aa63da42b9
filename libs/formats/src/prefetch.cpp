/*
 * Decides how many threads suit a batch of items and runs one shared piece of work on them.
 * run_workers calls the same function once per thread and waits for all of them, so that function
 * must divide the items itself and bear being called concurrently.
 */
#include "kestrova/formats/prefetch.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace kestrova::formats::prefetch {

std::size_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this thread may run on, which can be fewer than the machine has; if the call
  // fails, one is assumed.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

std::size_t worker_count(std::size_t items) {
  const std::size_t possible = std::min(available_parallelism(), items);
  // Zero, not one: a single worker would gain nothing.
  if (possible < 2) return 0;
  return std::min(possible, kMaxWorkers);
}

namespace detail {

void run_workers(std::size_t count, const std::function<void()>& work) {
  std::mutex failure_mutex;
  bool failed = false;
  std::string failure;  // the first failed worker's reason, when it gave one
  std::vector<std::thread> threads;
  threads.reserve(count);
  std::string spawn_error;
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads.emplace_back([&] {
        // An exception leaving a thread's function would end the program, so it is turned into
        // text here and thrown again after the join.
        try {
          work();
        } catch (const std::exception& e) {
          const std::lock_guard lock(failure_mutex);
          if (!failed) failure = e.what();
          failed = true;
        } catch (...) {
          const std::lock_guard lock(failure_mutex);
          failed = true;
        }
      });
    } catch (const std::system_error& e) {
      spawn_error = e.code().message();
      break;
    }
  }
  // Must come before any throw: destroying a joinable thread terminates the program, and the
  // workers use this function's locals. After it, `failed` needs no lock.
  for (auto& t : threads) t.join();
  if (!spawn_error.empty() || threads.size() < count) throw std::runtime_error(std::string(kSpawnFailed) + spawn_error);
  if (failed) throw std::runtime_error(failure.empty() ? std::string(kWorkerFailed) : std::string(kWorkerFailed) + ": " + failure);
}

}  // namespace detail
}  // namespace kestrova::formats::prefetch
