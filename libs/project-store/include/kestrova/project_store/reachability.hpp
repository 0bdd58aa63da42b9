#pragma once
// Questions asked of a folder that may lie on a share that stops answering: the work runs on a
// thread of its own and the caller waits at most a deadline. A thread whose answer came too
// late runs on, unjoined; the process keeps at most a fixed number of them alive.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova::project_store::reachability {

enum class Reachability { Available, Missing, Unreachable };

// Threads alive at once for share work, those stuck on a share that never answered included.
inline constexpr std::size_t kMaxShareThreads = 32;

// How a caller counts its deadline.
enum class Measure {
  whole,     // from the start of the wait to the answer
  per_call,  // each file-system call of the work from its start to its return
};

// The bound on share threads. A keyed question whose earlier thread is still running (a hung
// share) is joined rather than asked again; with the bound reached, a new question gets no
// answer without a thread being started.
class Flights {
 public:
  explicit Flights(std::size_t max_threads = kMaxShareThreads);
  static Flights& process();

  // Threads started and not yet ended.
  std::size_t outstanding() const;
  // Callers waiting on an answer.
  std::size_t waiting() const;

  // The work's value, or none when it gave none in time (or failed, or the bound was reached).
  // An empty key joins nothing. The work owns every input it needs. Throws std::system_error
  // when a thread cannot be started.
  template <class T, class Work>
  std::optional<T> run(std::string_view key, Measure measure, std::chrono::nanoseconds timeout, Work work) {
    auto flight = start(key, [work = std::move(work)]() mutable -> std::shared_ptr<void> {
      return std::make_shared<T>(work());
    });
    if (!flight) return std::nullopt;
    std::shared_ptr<void> value = await(flight, measure, timeout);
    if (!value) return std::nullopt;
    if (key.empty()) return std::move(*static_cast<T*>(value.get()));
    return *static_cast<const T*>(value.get());  // a joined value is shared
  }

  struct Shared;
  struct Flight;

 private:
  std::shared_ptr<Flight> start(std::string_view key, std::move_only_function<std::shared_ptr<void>()> work);
  std::shared_ptr<void> await(const std::shared_ptr<Flight>& flight, Measure measure,
                              std::chrono::nanoseconds timeout);
  std::shared_ptr<Shared> shared_;
};

// The work's value when it arrives before the deadline, else none. A deadline that overflows
// the clock waits without limit.
template <class T, class Work>
std::optional<T> with_deadline(std::chrono::nanoseconds timeout, Work work) {
  return Flights::process().run<T>({}, Measure::whole, timeout, std::move(work));
}

// Share work under a deadline: the caller waits as long as no single file-system call of the
// work has run longer than `deadline` (calls are marked by platform::share_watch), so long but
// healthy work finishes and a share that stops answering gives none.
template <class T, class Work>
std::optional<T> run_on_share(std::chrono::nanoseconds deadline, Work work, Flights& flights = Flights::process()) {
  return flights.run<T>({}, Measure::per_call, deadline, std::move(work));
}

// The test the probe runs on its own thread: a folder holding an initialised project is
// available, anything else missing.
Reachability classify(const std::filesystem::path& root);

// Available, missing, or unreachable when no answer came within the timeout. Probes of one
// root share a thread that is still running.
Reachability probe(const std::filesystem::path& root, std::chrono::nanoseconds timeout,
                   Flights& flights = Flights::process());

// The canonical absolute form of the path, or none on a file-system error or without an answer
// within the timeout.
std::optional<std::filesystem::path> canonicalize_within(const std::filesystem::path& path,
                                                         std::chrono::nanoseconds timeout);

}  // namespace kestrova::project_store::reachability
