#pragma once
// One snapshot of the folders storage maintenance looks in and of what is busy, taken under the
// application-state locks and then used without any lock; the claim on a project's sync slot;
// and why a local copy may not be removed now.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "commands/sync/mirrors.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/platform/time.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::storage {

inline constexpr std::string_view kLogDirUnavailableCode = "storage.log_dir_unavailable";
inline constexpr std::string_view kLogDirUnavailableMessage = "the platform names no log folder for this application";

inline constexpr std::string_view kCopyBusyReason = "A download or upload is running for this copy.";
inline constexpr std::string_view kCopyOpenReason = "Close this project to remove its copy.";
inline constexpr std::string_view kCopyUnfinishedReason =
    "The download is unfinished. Resume it, or delete it from Local copies below.";
inline constexpr std::string_view kCopyUnsentUnknownReason =
    "Could not confirm that all work was sent to the shared folder.";
inline constexpr std::string_view kCopyUnsentOneReason =
    "1 image has saved changes that were not sent to the shared folder yet.";
inline constexpr std::string_view kCopyUnsentManyReason =
    "{} images have saved changes that were not sent to the shared folder yet.";

using ProjectKeys = std::set<std::string, std::less<>>;
// The open project's key and its dataset root.
using OpenPair = std::pair<std::string, std::filesystem::path>;

struct Env {
  std::filesystem::path app_data_dir;
  std::optional<std::filesystem::path> log_dir;
  std::filesystem::path temp_dir;
  std::filesystem::path models_dir;
  std::optional<std::string> open_project_id;
  std::optional<std::filesystem::path> open_project_root;
  ProjectKeys busy_projects;
  std::optional<std::string> loaded_model;
  platform::time::Timestamp now;
  bool segmenter_job_running = false;
};

// The window layer's log folder; "storage.log_dir_unavailable" when it names none.
std::expected<std::filesystem::path, domain::ErrorEnvelope> log_dir(const run::AppHandle& app);

std::optional<OpenPair> open_snapshot(state::AppState& state);
// Takes the sync-slot set, and inside it the assistant's engine slot; nothing else.
Env env_for(state::AppState& state, std::optional<std::filesystem::path> log_folder, std::optional<OpenPair> open,
            bool segmenter_job_running);
// The job registry, the open project, then the slots, each released before the next.
Env snapshot_env(state::AppState& state, std::optional<std::filesystem::path> log_folder);

// A claim on one key of the sync-slot set, the same keys a sync takes; released on destruction.
class SlotGuard {
 public:
  static std::optional<SlotGuard> claim(state::SlotSet& slots, std::string_view key);
  SlotGuard(SlotGuard&& other) noexcept : key_(std::move(other.key_)), slots_(std::exchange(other.slots_, nullptr)) {}
  SlotGuard& operator=(SlotGuard&&) = delete;
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard();

  const std::string& key() const { return key_; }

 private:
  SlotGuard(std::string key, state::SlotSet& slots) : key_(std::move(key)), slots_(&slots) {}
  std::string key_;
  state::SlotSet* slots_;  // none once moved from
};

// Why the copy may not be removed now, for the user; none when it may.
std::optional<std::string> mirror_block_reason(const sync::MirrorStorageEntry& entry, const Env& env);

}  // namespace kestrova::desktop::commands::storage
