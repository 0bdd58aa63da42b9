#pragma once
// The local copies on this computer: their list, their disk use with unsent work, and deleting
// one. The measuring functions serve the download's budget check, storage maintenance and the
// reset too.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::sync {

inline constexpr std::string_view kMirrorList = "mirror_list";
inline constexpr std::string_view kMirrorDelete = "mirror_delete";
inline constexpr std::string_view kMirrorStorageSummary = "mirror_storage_summary";

inline constexpr std::string_view kBadProjectIdCode = "sync.bad_project_id";
inline constexpr std::string_view kBadProjectIdMessage = "not a project id";
inline constexpr std::string_view kProjectOpenCode = "sync.project_open";
inline constexpr std::string_view kDeleteProjectOpenMessage = "close this project before deleting its local copy";
inline constexpr std::string_view kDeleteRunningMessage = "a download is still running for this project";
inline constexpr std::string_view kDeleteFailedCode = "sync.delete_failed";
inline constexpr std::string_view kMirrorLaneFailedCode = "sync.mirror_command_failed";
inline constexpr std::string_view kMirrorLaneFailedMessage = "the local-copy command ended without an answer";
inline constexpr std::uint64_t kBytesPerGib = 1073741824;

struct MirrorStorageEntry {
  project_store::mirror::MirrorLink link;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> unsent_image_count;  // none: the committed records cannot be read
  bool safe_to_remove = false;
};

struct MirrorStorageSummary {
  std::uint64_t total_bytes = 0;
  std::optional<std::uint64_t> budget_bytes;  // none: no budget
  std::vector<MirrorStorageEntry> mirrors;
};

// The bytes of the regular files under `folder`; links and special files count nothing and are
// not followed, and whatever cannot be read counts 0.
std::uint64_t directory_size(const std::filesystem::path& folder);

// The images whose revision differs from the baseline's or that the baseline lacks.
std::uint64_t count_unsent(const std::vector<domain::ImageRecord>& images, const project_store::mirror::Baseline& baseline);

// Committed images of the copy whose revision differs from its baseline or that the baseline
// lacks; none when the copy's committed records cannot be read or hold no generation.
std::optional<std::uint64_t> unsent_images_for_link(const std::filesystem::path& app_data_dir,
                                                    const project_store::mirror::MirrorLink& link);

MirrorStorageSummary mirror_storage_summary_for(const std::filesystem::path& app_data_dir, std::uint32_t budget_gb);

// The record's keys inline, then sizeBytes, unsentImageCount (null when unknown), safeToRemove.
nlohmann::ordered_json entry_json(const MirrorStorageEntry& entry);
nlohmann::ordered_json summary_json(const MirrorStorageSummary& summary);

// Refuses a copy of the open project or one that a sync works on (holding the project's slot
// while it deletes, so that no download starts into it meanwhile).
std::expected<void, domain::ErrorEnvelope> mirror_delete(const std::shared_ptr<state::AppState>& state,
                                                       std::string_view project_id);

}  // namespace kestrova::desktop::commands::sync
