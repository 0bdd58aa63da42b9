#pragma once
// The export commands the dialog calls while the user composes an export: the preflight and the
// destination check.

#include <cstdint>
#include <expected>
#include <optional>

#include "kestrova/domain/error.hpp"
#include "kestrova/export/preflight.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::export_checks {

// The preflight over the open project, held for the call; "export.preflight_superseded" once a
// check with a larger request id has come.
std::expected<export_::ExportPreflight, domain::ErrorEnvelope> preflight_unless_superseded(
    state::AppState& state, const export_::PreflightRequest& request, std::optional<std::uint64_t> request_id);

void register_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::export_checks
