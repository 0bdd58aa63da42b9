#pragma once
// Whether a project's workspace holds anything that a repair would overwrite.

#include <expected>
#include <filesystem>
#include <string_view>

#include "kestrova/domain/error.hpp"

namespace kestrova::desktop::commands::project {

inline constexpr std::string_view kWorkspaceReadFailed = "project.workspace_read_failed";

// True at the first regular file of at least one byte under ".kestrova/workspace", leaving out
// symbolic links, every folder named "generations" and the workspace's own "manifest.json";
// false when the workspace is no folder. A folder, entry or file that cannot be read fails with
// "project.workspace_read_failed".
std::expected<bool, domain::ErrorEnvelope> repair_workspace_is_nonempty(const std::filesystem::path& dataset_root);

}  // namespace kestrova::desktop::commands::project
