#pragma once
// How far a local copy is ahead of its shared folder: committed images not yet sent, the last
// send, the generation the copy is based on and the one the shared folder holds now.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/sync/engine.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/platform/time.hpp"

namespace kestrova::desktop::commands::sync {

inline constexpr std::string_view kSyncStatus = "sync_status";
inline constexpr std::string_view kStatusFailedCode = "sync.status_failed";
inline constexpr std::string_view kStatusNotMirroredMessage = "this project is open directly, so it has no local-copy status";

struct SyncStatus {
  std::uint64_t unsent_image_count = 0;
  std::optional<platform::time::Timestamp> last_push_at;
  std::optional<std::string> baseline_generation_id;
  std::optional<std::string> remote_generation_id;
};

nlohmann::ordered_json status_json(const SyncStatus& status);

// With a deadline, the shared folder is asked for its manifest on a thread of its own and no
// answer in time means no remote generation, so a stalled share never holds the caller; without
// one the manifest is read at once. A copy without a corpus counts as empty.
std::expected<SyncStatus, domain::ErrorEnvelope> read_sync_status(const std::filesystem::path& app_data_dir,
                                                                const domain::ProjectId& project,
                                                                const std::filesystem::path& local_root,
                                                                const std::filesystem::path& remote_root,
                                                                std::optional<std::chrono::nanoseconds> probe_deadline);

}  // namespace kestrova::desktop::commands::sync
