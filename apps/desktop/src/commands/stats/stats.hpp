#pragma once
// The project statistics the dashboard shows: counted in the local index when the project has
// one, else over the records held in memory; the same answer either way.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands/call.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/reports/report.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::stats {

inline constexpr std::string_view kNoProjectCode = "stats.no_project_open";
inline constexpr std::string_view kIndexFailedCode = "stats.index_query_failed";
inline constexpr std::size_t kContributorEventLimit = 5000;

struct StatusCount {
  std::string status;
  std::uint64_t image_count = 0;
};
struct SplitCount {
  std::string split;
  std::uint64_t image_count = 0;
};
struct SplitStatusCell {
  std::string split;
  std::string status;
  std::uint64_t image_count = 0;
};
struct TagCount {
  std::string tag;
  std::uint64_t image_count = 0;
};

struct LastValidationSummary {
  platform::time::Timestamp ran_at{};
  std::uint64_t error_count = 0;
  std::uint64_t warning_count = 0;
  std::uint64_t info_count = 0;
};

struct Contributor {
  domain::UserId user_id;
  std::optional<std::string> display_name;
  std::uint64_t event_count = 0;
  std::optional<platform::time::Timestamp> last_active_at;
  bool is_live = false;
};

struct ProjectStats {
  std::uint64_t image_count = 0;
  std::uint64_t annotation_count = 0;
  std::uint64_t class_count = 0;
  std::uint64_t annotated_image_count = 0;
  std::uint64_t empty_image_count = 0;
  std::vector<StatusCount> counts_by_workflow_status;
  std::vector<reports::ClassCount> counts_by_class;
  std::vector<SplitCount> counts_by_split;
  std::vector<SplitStatusCell> counts_by_split_status;
  std::vector<TagCount> counts_by_qc_tag;
  std::uint64_t tagged_image_count = 0;
  std::optional<LastValidationSummary> last_validation;
  std::vector<Contributor> contributors;
  bool pending_commit = false;
  std::uint64_t conflict_count = 0;
  std::uint64_t projection_revision = 0;
};

using SplitStatusRow = std::tuple<std::string, std::string, std::uint64_t>;

std::expected<ProjectStats, domain::ErrorEnvelope> project_get_stats(state::AppState& state);
// The 24 cells, split-major; rows naming no known split or status count nowhere.
std::vector<SplitStatusCell> split_status_grid(const std::vector<SplitStatusRow>& rows);
// The dataset folder may be a share: every read of it waits at most `share_deadline` on any one
// call. Findings that do not answer in time count as none.
std::optional<LastValidationSummary> validation_summary(const std::filesystem::path& root,
                                                        std::chrono::nanoseconds share_deadline);
// Presence records and change events that do not answer in time are left out.
std::vector<Contributor> collect_contributors(const std::filesystem::path& root,
                                              const project_store::identity::UserIdentity& identity,
                                              std::chrono::nanoseconds share_deadline);

Json to_json(const ProjectStats& stats);

}  // namespace kestrova::desktop::commands::stats
