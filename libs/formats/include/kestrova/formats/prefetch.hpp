#pragma once
// A parallel map over one batch of items on a few short-lived worker threads, results in item
// order. Used to probe image files before an importer builds its records.

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrova::formats::prefetch {

// Workers of one call, at most.
inline constexpr std::size_t kMaxWorkers = 4;
// The importers' batch size: one call never sees more items.
inline constexpr std::size_t kBatchSize = 256;

inline constexpr const char* kSpawnFailed = "failed to spawn thread: ";
inline constexpr const char* kWorkerFailed = "a worker thread failed";
inline constexpr const char* kSlotEmpty = "every slot is filled once the scope joins";

// The processors this process may run on (its affinity mask); 1 when that cannot be told.
std::size_t available_parallelism();

// The worker count for `items` items: 0 (run on the calling thread) below 2 possible workers.
std::size_t worker_count(std::size_t items);

namespace detail {
// Starts `count` threads, each running `work`, and joins every one that started. Throws,
// on the calling thread and only after the joins, std::runtime_error with kSpawnFailed and the
// system's reason when a thread could not start (then no further one is started), else with
// kWorkerFailed when `work` threw on some thread.
void run_workers(std::size_t count, const std::function<void()>& work);
}  // namespace detail

// f(items[k]) for every k, at position k. `f` runs on up to kMaxWorkers threads at once; a
// failure of one item belongs in its result. With fewer than 2 workers possible the items are
// handled in order on the calling thread, and what `f` throws propagates unchanged.
template <class T, class F>
auto map_bounded(std::span<const T> items, F&& f) -> std::vector<std::invoke_result_t<F&, const T&>> {
  using R = std::invoke_result_t<F&, const T&>;
  std::vector<R> results;
  const std::size_t workers = worker_count(items.size());
  if (workers < 2) {
    results.reserve(items.size());
    for (const T& item : items) results.push_back(f(item));
    return results;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::optional<R>> slots(items.size());
  detail::run_workers(workers, [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= items.size()) return;
      // Each slot has one writer; the joins publish the slots to this thread.
      slots[i].emplace(f(items[i]));
    }
  });
  results.reserve(items.size());
  for (auto& slot : slots) {
    if (!slot) throw std::logic_error(kSlotEmpty);
    results.push_back(std::move(*slot));
  }
  return results;
}

template <class T, class F>
auto map_bounded(const std::vector<T>& items, F&& f) {
  return map_bounded(std::span<const T>(items), std::forward<F>(f));
}

}  // namespace kestrova::formats::prefetch
