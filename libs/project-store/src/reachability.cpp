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
  std::shared_ptr<void> value;  // none when the work failed
  std::condition_variable settled;
  platform::share_watch::Watch watch;
};

struct Flights::Shared {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> keyed;  // keyed flights still running
  std::size_t outstanding = 0;
  std::size_t waiting = 0;  // callers waiting on a flight's answer
  std::size_t max_threads = kMaxShareThreads;
};

Flights::Flights(std::size_t max_threads) : shared_(std::make_shared<Shared>()) { shared_->max_threads = max_threads; }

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

std::shared_ptr<Flights::Flight> Flights::start(std::string_view key,
                                                std::move_only_function<std::shared_ptr<void>()> work) {
  std::lock_guard lock(shared_->mutex);
  if (!key.empty()) {
    if (auto it = shared_->keyed.find(key); it != shared_->keyed.end()) return it->second;
  }
  if (shared_->outstanding >= shared_->max_threads) return nullptr;
  auto flight = std::make_shared<Flight>();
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
    shared->outstanding -= 1;
    flight->settled.notify_all();
  }).detach();
  shared_->outstanding += 1;
  if (!key.empty()) shared_->keyed.emplace(std::string(key), flight);
  return flight;
}

namespace {

// now + timeout, or none when that overflows the clock.
std::optional<Clock::time_point> after(Clock::time_point from, std::chrono::nanoseconds timeout) {
  if (timeout > Clock::time_point::max() - from) return std::nullopt;
  return from + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

std::shared_ptr<void> Flights::await(const std::shared_ptr<Flight>& flight, Measure measure,
                                     std::chrono::nanoseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  shared_->waiting += 1;
  struct Waiting {
    std::size_t& count;
    ~Waiting() { count -= 1; }  // the lock is held again on every way out
  } waiting{shared_->waiting};
  auto is_done = [&] { return flight->done; };
  if (measure == Measure::whole || timeout <= std::chrono::nanoseconds::zero()) {
    const auto until = after(Clock::now(), timeout);
    if (!until)
      flight->settled.wait(lock, is_done);
    else
      flight->settled.wait_until(lock, *until, is_done);
    return flight->done ? flight->value : nullptr;
  }
  // Per call: time between calls does not count, so wake at the latest when the call now
  // running (or one starting just after this look) would pass the deadline.
  while (!flight->done) {
    const std::int64_t started = flight->watch.call_started.load(std::memory_order_acquire);
    const auto now = Clock::now();
    const auto from = started == 0 ? now : Clock::time_point(std::chrono::nanoseconds(started));
    const auto until = after(from, timeout);
    if (!until) {
      flight->settled.wait(lock, is_done);
      break;
    }
    if (started != 0 && now >= *until) return nullptr;
    flight->settled.wait_until(lock, *until, is_done);
  }
  return flight->value;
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
  auto answer = flights.run<Reachability>("probe:" + root.native(), Measure::whole, timeout,
                                          [owned = root] { return classify(owned); });
  return answer.value_or(Reachability::Unreachable);
}

std::optional<fs::path> canonicalize_within(const fs::path& path, std::chrono::nanoseconds timeout) {
  auto answer = Flights::process().run<std::optional<fs::path>>(
      "canonical:" + path.native(), Measure::whole, timeout, [owned = path]() {
        std::error_code ec;
        auto canonical = fs::canonical(owned, ec);
        return ec ? std::nullopt : std::optional<fs::path>(std::move(canonical));
      });
  return answer ? std::move(*answer) : std::nullopt;
}

}  // namespace kestrova::project_store::reachability
