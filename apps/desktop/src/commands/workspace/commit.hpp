#pragma once
// Saving the open project's edits as a new workspace generation, merging image by image with a
// generation another device committed meanwhile, and the conflicts such a merge leaves.

#include <expected>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::workspace {

inline constexpr std::string_view kLogTarget = "desktop::commands::workspace";

inline constexpr std::string_view kCommit = "workspace_commit";
inline constexpr std::string_view kListConflicts = "workspace_list_conflicts";
inline constexpr std::string_view kGetConflict = "workspace_get_conflict";
inline constexpr std::string_view kResolveConflict = "workspace_resolve_conflict";
inline constexpr std::string_view kResolveConflicts = "workspace_resolve_conflicts";

inline constexpr std::string_view kNoProjectOpenCode = "workspace.no_project_open";
inline constexpr std::string_view kNoProjectOpenMessage = "no project is open";
inline constexpr std::string_view kSyncInProgressCode = "sync.in_progress";
inline constexpr std::string_view kSyncInProgressMessage =
    "a sync is running for this project; your changes are kept and will be saved when it finishes";
inline constexpr std::string_view kCommitFailedCode = "workspace.commit_failed";
inline constexpr std::string_view kConcurrentCommitMessage = "another device committed at the same time; commit again";
inline constexpr std::string_view kMembershipRestoreWarning = "could not restore review-set membership after a commit";

// Our own: a conflict command's task that ended without answering.
inline constexpr std::string_view kConflictCommandFailedCode = "workspace.command_failed";
inline constexpr std::string_view kConflictCommandFailedMessage = "the conflict command stopped before it could answer";
inline constexpr std::string_view kNotConflictedCode = "workspace.not_conflicted";
inline constexpr std::string_view kNotConflictedMessage = "image is not currently conflicted";
inline constexpr std::string_view kReadFailedCode = "workspace.read_failed";
inline constexpr std::string_view kNotFoundOnDiskCode = "workspace.not_found";
inline constexpr std::string_view kNotFoundOnDiskMessage = "image not found on disk";
inline constexpr std::string_view kImageNotFoundCode = "images.not_found";
inline constexpr std::string_view kImageNotFoundMessage = "image not found";
inline constexpr std::string_view kMasksMissingCode = "workspace.conflict_masks_missing";
inline constexpr std::string_view kMasksMissingMessage =
    "the other version's masks have not been fetched yet; refresh from the shared folder and try again";
inline constexpr std::string_view kInvalidMaskCode = "workspace.invalid_mask";
inline constexpr std::string_view kInvalidMaskMessage = "the other version names a mask that is not its own";
inline constexpr std::string_view kBulkSkipMessage = "skipped one image in a bulk resolve";

// A commit whose write another device's commit overtook merges again at most this often.
inline constexpr int kCommitAttempts = 3;

struct CommitOutcome {
  std::vector<domain::ImageId> conflicted_image_ids;  // in corpus order
};

// A conflict made by a commit is still unresolved (one without a pending sync conflict).
bool has_commit_conflicts(const editing::OpenProject& project);

std::expected<CommitOutcome, domain::ErrorEnvelope> commit(state::AppState& state);

// ---- conflicts ------------------------------------------------------------------------------

// One reading of the committed corpus, shared by the look-ups of one command call.
struct DiskCorpusCache {
  bool filled = false;
  std::unordered_map<domain::ImageId, domain::ImageRecord> records;
  std::unordered_map<domain::ImageId, std::vector<domain::Annotation>> annotations;
};

struct ConflictDetails {
  std::vector<domain::Annotation> mine;
  std::vector<domain::Annotation> theirs;
  domain::WorkflowStatus mine_workflow_status = domain::WorkflowStatus::Conflict;
  domain::WorkflowStatus theirs_workflow_status = domain::WorkflowStatus::Conflict;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> last_touched_by;
};

// The other version of a conflicted image; the caller holds the open-project lock.
std::expected<std::pair<domain::ImageRecord, std::vector<domain::Annotation>>, domain::ErrorEnvelope> their_version(
    const editing::OpenProject& project, const domain::ImageId& id, DiskCorpusCache& cache);

std::expected<std::vector<domain::ImageId>, domain::ErrorEnvelope> list_conflicts(state::AppState& state);
std::expected<ConflictDetails, domain::ErrorEnvelope> get_conflict(state::AppState& state, const domain::ImageId& id);

// Every check comes before the first change: a failure leaves the project as it was.
std::expected<void, domain::ErrorEnvelope> resolve_conflict_with(editing::OpenProject& project, const domain::ImageId& id,
                                                               bool keep_mine, DiskCorpusCache& cache);
std::expected<void, domain::ErrorEnvelope> resolve_conflict(state::AppState& state, const domain::ImageId& id,
                                                          bool keep_mine);
std::expected<std::uint64_t, domain::ErrorEnvelope> resolve_conflicts(state::AppState& state,
                                                                    const std::vector<domain::ImageId>& ids,
                                                                    bool keep_mine);

}  // namespace kestrova::desktop::commands::workspace
