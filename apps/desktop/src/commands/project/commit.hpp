#pragma once
// The second half of initialising or repairing a project: the prepared import written as the
// project on disk (a new project folder, or a repair that keeps the project's identity and backs
// up what it replaces), recorded, indexed and made the open project.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "commands/project/prepare.hpp"
#include "commands/project/summary.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/project.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::project {

enum class ProjectImportMode : std::uint8_t { Initialize, Repair };

inline constexpr std::string_view kBecameInitializedMessage = "project became initialized before import completed";
inline constexpr std::string_view kInitializeFailed = "project.initialize_failed";
inline constexpr std::string_view kMaterializeFailed = "project.materialize_failed";
inline constexpr std::string_view kBecameNonEmptyMessage = "Repair refuses to overwrite a workspace that became non-empty.";
inline constexpr std::string_view kRepairBackupFailed = "project.repair_backup_failed";
inline constexpr std::string_view kRepairMetadataFailed = "project.repair_metadata_failed";
inline constexpr std::string_view kPruneWarning = "could not prune old repair backup";
inline constexpr std::size_t kRepairBackupsKept = 3;

// The project folders that initialising creates, in order, inside ".kestrova".
inline constexpr std::string_view kProjectLayout[] = {"workspace/materialized", "workspace/generations",
                                                      "workspace/masks",        "workspace/qc",
                                                      "changes",                "presence",
                                                      "leases",                 "reports"};
// The files a repair backs up, relative to ".kestrova".
inline constexpr std::string_view kRepairBackupFiles[] = {"project.json", "workspace/materialized/images.jsonl",
                                                          "workspace/materialized/annotations.jsonl"};

// The one geometry kind a source format carries ("box" for any format it does not know).
std::vector<domain::Capability> capabilities_for(std::string_view format);

// Keeps the three newest "repair-" backup folders of ".kestrova/backups". Never fails.
void prune_repair_backups(const std::filesystem::path& dataset_root);

std::expected<ProjectSummary, domain::ErrorEnvelope> commit_prepared_project_import(PreparedProjectImport prepared,
                                                                                  state::AppState& state,
                                                                                  ProjectImportMode mode);

}  // namespace kestrova::desktop::commands::project
