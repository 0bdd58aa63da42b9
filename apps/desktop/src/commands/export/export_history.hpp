#pragma once
// The export history commands: list, remove the records of one id, clear. They change only the
// history file, never an exported folder or archive, and run in call order off the window's
// thread.

#include <expected>
#include <filesystem>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/project_store/error.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::export_history {

inline constexpr std::string_view kList = "exports_history_list";
inline constexpr std::string_view kRemove = "exports_history_remove";
inline constexpr std::string_view kClear = "exports_history_clear";
inline constexpr std::string_view kNoProjectCode = "exports.no_project_open";
inline constexpr std::string_view kNoProjectMessage = "no project is open";
inline constexpr std::string_view kWriteFailedCode = "exports.write_failed";

// A copy of the open project's dataset root, or "exports.no_project_open".
std::expected<std::filesystem::path, domain::ErrorEnvelope> dataset_root(state::AppState& state);
domain::ErrorEnvelope write_failed(const project_store::ProjectStoreError& error);

void register_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::export_history
