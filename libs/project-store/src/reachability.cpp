#include "kestrova/project_store/reachability.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "kestrova/platform/share_watch.hpp"
#include "kestrova/project_store/project.hpp"

namespace kestrova::project_store::reachability {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Flights::Flight {
  bool done = false;
  bool left = false;  // a caller stopped waiting before it was done
  std::shared_ptr<void> value;  // none when the work failed
  std::condition_variable settled;
  platform::share_watch::Watch watch;
  std::string root;
};

// A share root's threads still running, and how many of them their callers left behind.
struct RootThreads {
  std::size_t running = 0;
  std::size_t left = 0;
};

struct Flights::Shared {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> keyed;  // keyed flights still running
  std::map<std::string, RootThreads, std::less<>> roots;               // roots with a flight running
  std::condition_variable root_freed;  // a flight on a root ended
  std::size_t outstanding = 0;
  std::size_t waiting = 0;  // callers waiting on a flight's answer
  std::size_t max_threads = kMaxShareThreads;
  std::size_t per_stuck_root = kMaxThreadsPerStuckRoot;
};

Flights::Flights(std::size_t max_threads, std::size_t per_stuck_root) : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = max_threads;
  shared_->per_stuck_root = per_stuck_root;
}

Flights& Flights::process() {
  static auto* const flights = new Flights();  // never destroyed: late threads may outlive main
  return *flights;
}

std::size_t Flights::waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waiting;
}

std::size_t Flights::outstanding() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->outstanding;
}

namespace {

// now + timeout, or none when that overflows the clock.
std::optional<Clock::time_point> after(Clock::time_point from, std::chrono::nanoseconds timeout) {
  if (timeout > Clock::time_point::max() - from) return std::nullopt;
  return from + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

std::shared_ptr<Flights::Flight> Flights::start(const Question& question,
                                                std::move_only_function<std::shared_ptr<void>()>& work) {
  const std::string_view key = question.key, root = question.root;
  const auto until = after(Clock::now(), question.timeout);
  std::unique_lock lock(shared_->mutex);
  for (;;) {
    if (!key.empty()) {
      if (auto it = shared_->keyed.find(key); it != shared_->keyed.end()) return it->second;
    }
    if (shared_->outstanding >= shared_->max_threads) return nullptr;
    // A root that left a thread stuck is not reached by more than a few at once: wait, within
    // the deadline, for one of them to end.
    const auto full = [&] {
      auto it = shared_->roots.find(root);
      return it != shared_->roots.end() && it->second.left > 0 && it->second.running >= shared_->per_stuck_root;
    };
    if (root.empty() || !full()) break;
    const auto now = Clock::now();
    if (until && now >= *until) return nullptr;
    auto wake = until;
    if (question.cancelled != nullptr && (!wake || now + kCancelPoll < *wake)) wake = now + kCancelPoll;
    shared_->waiting += 1;
    if (wake)
      shared_->root_freed.wait_until(lock, *wake);
    else
      shared_->root_freed.wait(lock);
    shared_->waiting -= 1;
    if (question.cancelled != nullptr && full()) {
      lock.unlock();
      const bool stop = (*question.cancelled)();
      lock.lock();
      if (stop) return nullptr;
    }
  }
  auto flight = std::make_shared<Flight>();
  flight->root = std::string(root);
  std::thread([shared = shared_, flight, key = std::string(key), work = std::move(work)]() mutable {
    platform::share_watch::attach(&flight->watch);
    std::shared_ptr<void> value;
    try {
      value = work();
    } catch (...) {  // a worker that fails counts as no answer
    }
    platform::share_watch::attach(nullptr);
    work = nullptr;  // its inputs go before the flight is settled
    std::lock_guard done_lock(shared->mutex);
    flight->done = true;
    flight->value = std::move(value);
    if (!key.empty()) {
      if (auto it = shared->keyed.find(key); it != shared->keyed.end() && it->second == flight)
        shared->keyed.erase(it);
    }
    if (!flight->root.empty()) {
      if (auto it = shared->roots.find(flight->root); it != shared->roots.end()) {
        it->second.running -= 1;
        if (flight->left) it->second.left -= 1;
        if (it->second.running == 0) shared->roots.erase(it);
      }
      shared->root_freed.notify_all();
    }
    shared->outstanding -= 1;
    flight->settled.notify_all();
  }).detach();
  shared_->outstanding += 1;
  if (!key.empty()) shared_->keyed.emplace(std::string(key), flight);
  if (!root.empty()) shared_->roots[std::string(root)].running += 1;
  return flight;
}

std::shared_ptr<void> Flights::await(const std::shared_ptr<Flight>& flight, const Question& question) {
  std::unique_lock lock(shared_->mutex);
  shared_->waiting += 1;
  struct Waiting {
    std::size_t& count;
    ~Waiting() { count -= 1; }  // the lock is held again on every way out
  } waiting{shared_->waiting};
  const auto leave = [&]() -> std::shared_ptr<void> {
    if (!flight->left && !flight->root.empty()) {
      if (auto it = shared_->roots.find(flight->root); it != shared_->roots.end()) it->second.left += 1;
    }
    flight->left = true;
    return nullptr;
  };
  const auto whole = question.measure == Measure::whole || question.timeout <= std::chrono::nanoseconds::zero();
  const auto begun = Clock::now();
  while (!flight->done) {
    // Whole: from the start of the wait. Per call: time between calls does not count, so the
    // wait ends at the latest when the call now running (or one starting just after this look)
    // would pass the deadline.
    const std::int64_t started = whole ? 0 : flight->watch.call_started.load(std::memory_order_acquire);
    const auto now = Clock::now();
    const auto from = whole ? begun : started == 0 ? now : Clock::time_point(std::chrono::nanoseconds(started));
    std::optional<Clock::time_point> until = after(from, question.timeout);
    if (until && now >= *until && (whole || started != 0)) break;
    if (question.cancelled != nullptr) {
      const auto poll = now + kCancelPoll;
      if (!until || poll < *until) until = poll;
    }
    if (!until)
      flight->settled.wait(lock);
    else
      flight->settled.wait_until(lock, *until);
    if (flight->done) break;
    if (question.cancelled != nullptr) {
      lock.unlock();
      const bool stop = (*question.cancelled)();
      lock.lock();
      if (stop && !flight->done) return leave();
    }
  }
  return flight->done ? flight->value : leave();
}

Reachability classify(const fs::path& root) {
  std::error_code ec;
  bool folder = false;
  {
    const platform::share_watch::Call call;
    folder = fs::is_directory(root, ec);
  }
  if (!folder) return Reachability::Missing;
  return project::is_initialized(root) ? Reachability::Available : Reachability::Missing;
}

Reachability probe(const fs::path& root, std::chrono::nanoseconds timeout, Flights& flights) {
  const std::string key = "probe:" + root.native();
  auto answer = flights.run<Reachability>(Question{key, root.native(), Measure::whole, timeout},
                                          [owned = root] { return classify(owned); });
  return answer.value_or(Reachability::Unreachable);
}

std::optional<fs::path> canonicalize_within(const fs::path& path, std::chrono::nanoseconds timeout) {
  const std::string key = "canonical:" + path.native();
  auto answer = Flights::process().run<std::optional<fs::path>>(
      Question{key, path.native(), Measure::whole, timeout}, [owned = path]() {
        std::error_code ec;
        auto canonical = fs::canonical(owned, ec);
        return ec ? std::nullopt : std::optional<fs::path>(std::move(canonical));
      });
  return answer ? std::move(*answer) : std::nullopt;
}

}  // namespace kestrova::project_store::reachability
