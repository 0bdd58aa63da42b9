#pragma once
// The baseline of a local copy: for each image, the revision that the copy and the shared folder
// both held at their last exchange. mirrors/{projectId}/baseline.jsonl in the app-data folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::mirror {

inline constexpr std::string_view kBaselineFileName = "baseline.jsonl";
inline constexpr std::string_view kBaselineLogTarget = "project_store::mirror";
inline constexpr std::string_view kUnreadableBaselineRowWarning = "skipping an unreadable baseline row";

struct BaselineEntry {
  domain::ImageId image_id;
  std::uint64_t revision = 0;
};

using Baseline = std::unordered_map<domain::ImageId, std::uint64_t>;

std::filesystem::path baseline_path(const std::filesystem::path& app_data_dir, const domain::ProjectId& project);

// Never fails: a missing or unreadable file is an empty baseline; a row that does not read is
// skipped with a warning, and a later row for an image replaces an earlier one.
Baseline read_baseline(const std::filesystem::path& app_data_dir, const domain::ProjectId& project);

// Replaces the file durably, one row per entry.
std::expected<void, ProjectStoreError> write_baseline_revisions(const std::filesystem::path& app_data_dir,
                                                                const domain::ProjectId& project,
                                                                const Baseline& revisions);

// Replaces the file durably with one row per entry, in the order given (a download's first
// baseline, in corpus order).
std::expected<void, ProjectStoreError> write_baseline_rows(const std::filesystem::path& app_data_dir,
                                                           const domain::ProjectId& project,
                                                           const std::vector<BaselineEntry>& rows);

}  // namespace kestrova::project_store::mirror

namespace kestrova::platform::json {

template <>
struct Record<project_store::mirror::BaselineEntry> {
  using E = project_store::mirror::BaselineEntry;
  static constexpr std::string_view name = "BaselineEntry";
  static constexpr auto fields = std::tuple{field("imageId", &E::image_id), field("revision", &E::revision)};
};

}  // namespace kestrova::platform::json
