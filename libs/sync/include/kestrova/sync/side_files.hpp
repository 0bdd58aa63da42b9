#pragma once
// The project files that travel beside the corpus in a sync: the review sets and the export
// history (the side with the higher revision wins, whole), this device's change log (the lines
// the other side lacks are appended there) and the other devices' change logs (copied whole).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "kestrova/project_store/error.hpp"

namespace kestrova::sync {

inline constexpr std::string_view kReviewSetsCarryWarning = "could not carry the review sets across during a sync";
inline constexpr std::string_view kExportHistoryCarryWarning = "could not carry the export history across during a sync";

// True when the source's sets replaced the target's. Never fails: problems are logged.
bool replicate_review_sets(const std::filesystem::path& source_root, const std::filesystem::path& target_root);

// Never fails: problems are logged.
void replicate_export_history(const std::filesystem::path& source_root, const std::filesystem::path& target_root);

// Copies the other devices' change-log files of the source into the target, each that is
// missing there or differs in size, whole: another device only ever appends to its files, so
// the same size means the same lines. This device's own files are left alone. The number of
// files copied.
std::expected<std::size_t, project_store::ProjectStoreError> bring_in_other_audits(
    const std::filesystem::path& app_data_dir, const std::filesystem::path& source_root,
    const std::filesystem::path& target_root);

// The lines appended to this device's active log in the target.
std::expected<std::size_t, project_store::ProjectStoreError> replicate_audit(const std::filesystem::path& app_data_dir,
                                                                             const std::filesystem::path& source_root,
                                                                             const std::filesystem::path& target_root);

}  // namespace kestrova::sync
