#pragma once
// The lease commands: take, renew, release and read this device's lease on an image or on the
// whole project. Each waits on the dataset folder at most the share deadline per call.

#include <expected>
#include <optional>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/project_store/leases.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::collaboration {

inline constexpr std::string_view kLeaseAcquireImage = "lease_acquire_image";
inline constexpr std::string_view kLeaseReleaseImage = "lease_release_image";
inline constexpr std::string_view kLeaseCurrentHolder = "lease_current_holder";
inline constexpr std::string_view kLeaseAcquireProject = "lease_acquire_project";
inline constexpr std::string_view kLeaseReleaseProject = "lease_release_project";
inline constexpr std::string_view kLeasesNoProjectOpenCode = "leases.no_project_open";
inline constexpr std::string_view kLeasesNoProjectOpenMessage = "no project is open";
// The lease file would have been written through a link out of the dataset folder.
inline constexpr std::string_view kLeaseRefusedCode = "leases.refused";

// The lease of either outcome; without an answer in time, the lease it meant to write; a write
// refused for a link out is "leases.refused".
std::expected<project_store::leases::Lease, domain::ErrorEnvelope> lease_acquire(state::AppState& state,
                                                                              std::string_view key);
std::expected<void, domain::ErrorEnvelope> lease_release(state::AppState& state, std::string_view key);
// None also when the folder gave no answer in time.
std::expected<std::optional<project_store::leases::Lease>, domain::ErrorEnvelope> lease_current_holder(
    state::AppState& state, std::string_view key);

}  // namespace kestrova::desktop::commands::collaboration
