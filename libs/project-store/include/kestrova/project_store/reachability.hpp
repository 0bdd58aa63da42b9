#pragma once
// Questions asked of a folder that may lie on a share that stops answering: the work runs on a
// thread of its own and the caller waits at most a deadline. A thread whose answer came too
// late runs on, unjoined; each share root keeps only a few of them alive, so one share that
// stopped answering never holds up the work on other folders.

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

// Threads alive at once for share work in the whole process, those stuck on a share that never
// answered included: a last guard for the process's resources, far above what the roots' own
// bounds let stuck calls reach.
inline constexpr std::size_t kMaxShareThreads = 256;
// Threads alive at once on one share root once one of them was left behind by its caller: a
// further question of that root waits, within its own deadline, for one of them to end, and
// gets no answer, without a thread, when none does.
inline constexpr std::size_t kMaxThreadsPerStuckRoot = 4;
// How often a wait that can be cancelled asks whether it is.
inline constexpr std::chrono::milliseconds kCancelPoll{20};

// How a caller counts its deadline.
enum class Measure {
  whole,     // from the start of the wait to the answer
  per_call,  // each file-system call of the work from its start to its return
};

// One question asked of a share.
struct Question {
  std::string_view key;   // joins a question of the same key still running; empty: none
  std::string_view root;  // the share root the work reaches, whose stuck threads bound it; empty: none
  Measure measure = Measure::whole;
  std::chrono::nanoseconds timeout{};
  // Asked every kCancelPoll while the caller waits (on its thread, no lock held): true ends the
  // wait at once.
  const std::function<bool()>* cancelled = nullptr;
};

// The bounds on share threads. A keyed question whose earlier thread is still running (a hung
// share) is joined rather than asked again. A root with a thread its caller left behind gets at
// most `per_stuck_root` threads, and a question past them waits for one to end (a share that
// answers again ends them at once); the process gets at most `max_threads`. A question past
// either bound gets no answer without a thread being started.
class Flights {
 public:
  explicit Flights(std::size_t max_threads = kMaxShareThreads, std::size_t per_stuck_root = kMaxThreadsPerStuckRoot);
  static Flights& process();

  // Threads started and not yet ended.
  std::size_t outstanding() const;
  // Callers waiting on an answer.
  std::size_t waiting() const;

  // The work's value, or none when it gave none in time (or failed, was cancelled, or a bound
  // was reached). The work owns every input it needs. Throws std::system_error when a thread
  // cannot be started.
  template <class T, class Work>
  std::optional<T> run(const Question& question, Work work) {
    std::move_only_function<std::shared_ptr<void>()> boxed = [work = std::move(work)]() mutable -> std::shared_ptr<void> {
      return std::make_shared<T>(work());
    };
    auto flight = start(question, boxed);
    if (!flight) return std::nullopt;
    std::shared_ptr<void> value = await(flight, question);
    if (!value) return std::nullopt;
    if (question.key.empty()) return std::move(*static_cast<T*>(value.get()));
    return *static_cast<const T*>(value.get());  // a joined value is shared
  }
  template <class T, class Work>
  std::optional<T> run(std::string_view key, Measure measure, std::chrono::nanoseconds timeout, Work work) {
    return run<T>(Question{key, {}, measure, timeout}, std::move(work));
  }

  struct Shared;
  struct Flight;

 private:
  // Takes `work` only when it starts a thread for it.
  std::shared_ptr<Flight> start(const Question& question, std::move_only_function<std::shared_ptr<void>()>& work);
  std::shared_ptr<void> await(const std::shared_ptr<Flight>& flight, const Question& question);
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
// The same for work on one share root: a root whose earlier work is stuck does not hold up others.
template <class T, class Work>
std::optional<T> run_on_share(const std::filesystem::path& root, std::chrono::nanoseconds deadline, Work work,
                              Flights& flights = Flights::process()) {
  return flights.run<T>(Question{{}, root.native(), Measure::per_call, deadline}, std::move(work));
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
