#pragma once
// Independent pieces of one large step (copying a project, a status call per file, parsing the
// lines of a large file) spread over a few short-lived threads, the calling thread among them.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrova::platform::parallel {

// Calls `part(begin, end)` for consecutive parts of [0, count) of at most `part_size` items,
// handed out one at a time by an atomic counter to `threads` threads, this one included. A thread
// that cannot be started leaves its share to the others. The first exception a part throws stops
// the handing out and is rethrown here once every thread has ended (it never leaves a thread).
template <class Part>
void run_in_parts(std::size_t count, std::size_t part_size, std::size_t threads, const Part& part) {
  part_size = std::max<std::size_t>(part_size, 1);
  const std::size_t parts = (count + part_size - 1) / part_size;
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(parts, 1));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::exception_ptr> faults(threads);
  auto work = [&](std::size_t slot) {
    try {
      for (;;) {
        if (failed.load()) return;
        const std::size_t at = next.fetch_add(1);
        if (at >= parts) return;
        const std::size_t begin = at * part_size;
        part(begin, std::min(count, begin + part_size));
      }
    } catch (...) {
      faults[slot] = std::current_exception();
      failed.store(true);
    }
  };
  std::vector<std::thread> started;
  started.reserve(threads - 1);
  for (std::size_t slot = 1; slot < threads; ++slot) {
    try {
      started.emplace_back(work, slot);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (std::thread& t : started) t.join();
  for (const std::exception_ptr& f : faults)
    if (f) std::rethrow_exception(f);
}

// Two independent steps at once; one after the other on this thread when `at_once` is false (work
// too small to be worth a thread) or no thread can be started. The first error is rethrown once
// both have ended.
template <class First, class Second>
void run_both(First&& first, Second&& second, bool at_once = true) {
  run_in_parts(2, 1, at_once ? 2 : 1, [&](std::size_t step, std::size_t) {
    if (step == 0)
      first();
    else
      second();
  });
}

// `background` on a thread of its own while `foreground` runs on this one, for work whose calls
// must stay on the calling thread; without a thread, `background` runs after it. The foreground's
// error, else the background's, is rethrown once both have ended.
template <class Background, class Foreground>
void run_beside(Background&& background, Foreground&& foreground) {
  std::exception_ptr behind, here;
  const auto run_background = [&] {
    try {
      background();
    } catch (...) {
      behind = std::current_exception();
    }
  };
  std::thread helper;
  try {
    helper = std::thread(run_background);
  } catch (const std::system_error&) {
  }
  try {
    foreground();
  } catch (...) {
    here = std::current_exception();
  }
  if (helper.joinable())
    helper.join();
  else
    run_background();
  if (here) std::rethrow_exception(here);
  if (behind) std::rethrow_exception(behind);
}

}  // namespace kestrova::platform::parallel
