#pragma once
// The recent-projects commands of the start screen: list, forget, pin and clear entries of
// recent-projects.json, and probe whether each dataset root can be opened now.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"
#include "kestrova/project_store/recents.hpp"

namespace kestrova::desktop::commands::recents {

inline constexpr std::string_view kList = "recents_list";
inline constexpr std::string_view kProbe = "recents_probe";
inline constexpr std::string_view kRemove = "recents_remove";
inline constexpr std::string_view kClear = "recents_clear";
inline constexpr std::string_view kSetPinned = "recents_set_pinned";
inline constexpr std::string_view kWriteFailedCode = "recents.write_failed";
inline constexpr std::string_view kProbeFailedCode = "recents.probe_failed";

// At most this many probe workers per call.
inline constexpr std::size_t kMaxProbeWorkers = 8;
// At most this many probe threads alive at once in the process, counting those still stuck on a
// folder that never answered; roots beyond it count as unreachable without a new thread.
inline constexpr std::size_t kMaxOutstandingProbes = 32;

enum class RecentStatus { Available, Missing, Unreachable, AvailableOffline, Checking };
std::string_view to_text(RecentStatus status);

struct RecentProjectEntry {
  project_store::recents::RecentProject project;
  RecentStatus status = RecentStatus::Checking;
  Json to_json() const;
};

struct RecentProbeResult {
  std::string dataset_root;
  RecentStatus status = RecentStatus::Checking;
  Json to_json() const;
  friend bool operator==(const RecentProbeResult&, const RecentProbeResult&) = default;
};

// ---- the bodies, on an app-data folder ------------------------------------------------------

std::vector<RecentProjectEntry> list(const std::filesystem::path& app_data_dir);
// Answers whether anything was written; the error is the store's text.
std::expected<bool, std::string> remove(const std::filesystem::path& app_data_dir, std::string_view dataset_root);
std::expected<bool, std::string> set_pinned(const std::filesystem::path& app_data_dir, std::string_view dataset_root,
                                            bool pinned);

// ---- reachability ----------------------------------------------------------------------------

// The answer of one root's file-system test; no answer in time means unreachable.
enum class RootAnswer { Reachable, NotInitialized };
// Runs on a thread of its own that may be abandoned; it must own everything it uses.
using RootProber = std::function<RootAnswer(const std::string& root)>;
// A folder that holds the project file of a project: reachable; anything else not initialised.
RootAnswer probe_root(const std::string& root);

// The probe threads of the process. A root whose earlier probe thread is still running (a hung
// share) is not probed again: the new question waits on that thread's answer, so re-checks of a
// hung folder never start more threads than there are distinct roots, and never more than the
// cap in all.
class ProbeFlights {
 public:
  explicit ProbeFlights(std::size_t max_outstanding = kMaxOutstandingProbes);
  static ProbeFlights& process();

  // Reachable or not initialised, or none when no answer came by `deadline` after the probe
  // started (or joined). Throws std::system_error when a thread cannot be started.
  std::optional<RootAnswer> ask(const std::string& root, const RootProber& prober, std::chrono::nanoseconds deadline);
  // Probe threads started and not yet ended.
  std::size_t outstanding() const;
  // Questions waiting on a probe's answer.
  std::size_t waiting() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

struct ProbeOptions {
  RootProber prober = probe_root;
  // Whether an offline root (first) names the same folder as a root (second).
  std::function<bool(std::string_view, std::string_view)> same_root;
  ProbeFlights* flights = nullptr;  // the process's when null
  // Called with the number of workers started (for tests).
  std::function<void(std::size_t)> on_workers;
};

// The statuses of `roots`, in their order. The error is the failure's text.
std::expected<std::vector<RecentProbeResult>, std::string> probe_all(const std::vector<std::string>& roots,
                                                                     const std::set<std::string>& offline_roots,
                                                                     std::chrono::nanoseconds deadline,
                                                                     const ProbeOptions& options = {});

// Two root texts equal once trailing "/" and "\" are removed from both.
bool same_root_text(std::string_view a, std::string_view b);

}  // namespace kestrova::desktop::commands::recents
