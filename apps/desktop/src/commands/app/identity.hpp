#pragma once
// The identity commands of the settings area: read the local user and device, and change the
// name collaborators see. A rename while a project is open leaves a change event in it.

#include <expected>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/project_store/identity.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::settings {

inline constexpr std::string_view kIdentityGet = "user_identity_get";
inline constexpr std::string_view kIdentitySet = "user_identity_set";
inline constexpr std::string_view kIdentityWriteFailedCode = "settings.identity_write_failed";
inline constexpr std::string_view kIdentityEventFailed = "failed to append user identity change event";

project_store::identity::UserIdentity user_identity_get(state::AppState& state);
std::expected<project_store::identity::UserIdentity, domain::ErrorEnvelope> user_identity_set(state::AppState& state,
                                                                                           std::string_view display_name);

}  // namespace kestrova::desktop::commands::settings
