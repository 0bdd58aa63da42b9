#pragma once
// What opening, initialising, repairing and importing answer: the summary of the open project,
// the outcome of opening a folder, and the recent-projects entry an opened project leaves.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/call.hpp"
#include "commands/project/prepare.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/formats/diagnostics.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/project_store/discovery.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::project {

inline constexpr std::string_view kLogTarget = "desktop::commands::project";
inline constexpr std::string_view kInvalidPathMessage = "not a directory: {}";
inline constexpr std::string_view kBecameUnreadableMessage =
    "the project at {} became unreadable while it was being opened; if it is on a network share, check the "
    "connection and try again";
inline constexpr std::string_view kOpenDroppedMessage = "opening this folder stopped before it could answer";
inline constexpr std::string_view kCancelledCode = "project.cancelled";
inline constexpr std::string_view kCancelledMessage = "opening this project was cancelled";
inline constexpr std::string_view kLocalCopyDamagedCode = "project.local_copy_damaged";
inline constexpr std::string_view kLocalCopyDamagedMessage =
    "this local copy is damaged ({}). Repair it from the shared folder at {}.";
inline constexpr std::string_view kLocalCopyUnfinishedMessage =
    "this local copy has not finished downloading. Resume the download from the shared folder at {}; the files "
    "already copied are kept.";
inline constexpr std::string_view kNeedsRepairExplanation =
    "This project has no materialized images. Review the newly detected source layout, then repair it without "
    "changing source images or labels.";
inline constexpr std::string_view kRecentsWarning = "could not update the recent-projects list";
inline constexpr std::size_t kMaxRecentProjects = 50;

std::string_view to_text(editing::SyncMode mode);

struct ProjectSummary {
  domain::ProjectId project_id;
  std::string dataset_root;
  std::optional<std::string> remote_root;
  editing::SyncMode sync_mode = editing::SyncMode::Direct;
  std::string format;
  std::uint64_t image_count = 0;
  std::uint64_t annotation_count = 0;
  std::vector<domain::ClassDef> classes;
  std::optional<domain::PoseSchema> pose_schema;
  std::vector<formats::ImportDiagnostic> diagnostics;
  platform::time::Timestamp created_at;
  domain::UserId created_by;
  std::optional<std::string> faster_path;

  Json to_json() const;
};

namespace outcome {
struct AlreadyOpen {
  ProjectSummary summary;
};
// `refusals`: why a layout the detection recognised is not among the candidates; `found`: the
// folders and description file it was found with.
struct NeedsSetup {
  std::vector<project_store::discovery::DetectionCandidate> candidates;
  std::vector<std::string> refusals;
  std::optional<project_store::discovery::LayoutFound> found;
};
struct NeedsRepair {
  std::vector<project_store::discovery::DetectionCandidate> candidates;
  std::string explanation;
  std::vector<std::string> refusals;
  std::optional<project_store::discovery::LayoutFound> found;
};
struct MirrorAvailable {
  project_store::mirror::MirrorLink mirror;
};
}  // namespace outcome

using OpenProjectResult =
    std::variant<outcome::AlreadyOpen, outcome::NeedsSetup, outcome::NeedsRepair, outcome::MirrorAvailable>;

Json to_json(const OpenProjectResult& result);

// The candidates, and `refusals` and `refusedLayout` when the detection refused a layout: the
// answer of the detection for an import into the open project.
Json to_json(const project_store::discovery::Detection& detection);

// The summary's fields taken from a project file (the counts, roots and faster path are the
// caller's).
ProjectSummary summary_of(const project_store::project::ProjectFile& file, std::string dataset_root,
                          std::uint64_t images, std::uint64_t annotations);

// Puts the project first in the recent-projects list (under its shared folder for a local copy),
// keeping pins, at most 50 entries with every pinned one kept. A failed write is only logged.
void record_recent_project(const state::AppState& state, const ProjectSummary& summary);

// corpus-cache/{projectId} in the app-data folder.
std::filesystem::path corpus_cache_dir(const std::filesystem::path& app_data_dir, const domain::ProjectId& project);

domain::ErrorEnvelope cancelled_error();

}  // namespace kestrova::desktop::commands::project
