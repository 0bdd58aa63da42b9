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
#include "kestrova/project_store/reachability.hpp"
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

// The file-system test of one root; it runs on a thread of its own that may be abandoned, so it
// owns everything it uses. The test's answer is available or missing; silence is unreachable.
using RootProber = std::function<project_store::reachability::Reachability(const std::string& root)>;

struct ProbeOptions {
  RootProber prober;  // the probe's own test when empty
  // Whether an offline root (first) names the same folder as a root (second); the local
  // copies' own comparison when empty.
  std::function<bool(std::string_view, std::string_view)> same_root;
  project_store::reachability::Flights* flights = nullptr;  // the process's when null
  // Called with the number of workers started (for tests).
  std::function<void(std::size_t)> on_workers;
};

// The statuses of `roots`, in their order. The error is the failure's text.
std::expected<std::vector<RecentProbeResult>, std::string> probe_all(const std::vector<std::string>& roots,
                                                                     const std::set<std::string>& offline_roots,
                                                                     std::chrono::nanoseconds deadline,
                                                                     const ProbeOptions& options = {});

// The shared roots whose local copy on this computer finished downloading.
std::set<std::string> offline_roots_of(const std::filesystem::path& app_data_dir);

}  // namespace kestrova::desktop::commands::recents
