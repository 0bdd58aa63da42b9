#pragma once
// The shared-folder probes: the full preflight before a local copy is made, and the quick
// liveness check of an open project's shared folder. Both read the probe deadline afresh.

#include <chrono>
#include <filesystem>
#include <string_view>

namespace kestrova::desktop::commands::sync {

inline constexpr std::string_view kProbeRemote = "sync_probe_remote";
inline constexpr std::string_view kProbeLiveness = "sync_probe_liveness";
inline constexpr std::string_view kProbeFailedCode = "sync.probe_failed";

// `networkProbeTimeoutMs` of the application settings, read now.
std::chrono::nanoseconds probe_deadline(const std::filesystem::path& app_data_dir);

}  // namespace kestrova::desktop::commands::sync
