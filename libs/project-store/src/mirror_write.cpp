// The writers of link records: every update reads nothing itself, changes the record it is given
// and replaces mirror.json whole.

#include <sys/stat.h>

#include <cerrno>

#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/reachability.hpp"

namespace kestrova::project_store::mirror {
namespace fs = std::filesystem;

namespace {

// Empty text counts as blank too, because the search then finds nothing: "" and " \t" give true, "
// a" gives false.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// Fields not set here keep the defaults of MirrorLink, and nothing reaches the disk until
// begin_pull calls write_link.
MirrorLink fresh_link(const domain::ProjectId& project, const std::string& remote_root, const std::string& local_root) {
  MirrorLink link;
  link.project_id = project;
  link.remote_root = remote_root;
  link.local_root = local_root;
  link.created_at = platform::time::now();
  return link;
}

// Whether the old shared folder can still be looked at. No answer in time counts as there: a
// copy is never removed because its share was slow.
bool still_exists(const std::string& root, std::chrono::nanoseconds deadline) {
  // The closure owns a copy of the path, so a stat that outlasts the deadline does not depend on
  // the caller's string.
  auto answer = reachability::with_deadline<bool>(deadline, [path = root] {
    struct stat st{};
    // Only ENOENT proves the folder gone. Any other failure, such as EACCES, counts as still
    // there, so begin_pull refuses instead of reclaiming.
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
  });
  return answer.value_or(true);
}

}  // namespace

// A blank setting counts as unset; any other text is used untrimmed. delete_mirror later accepts
// only copies under an absolute root.
fs::path mirrors_root(const fs::path& app_data_dir, const std::optional<std::string>& mirror_root) {
  if (mirror_root && !blank(*mirror_root)) return fs::path(*mirror_root);
  return app_data_dir / kMirrorsFolder;
}

// has_copy_form checks these last two parts before delete_mirror removes a copy, so a layout
// changed only here would make it refuse the new copies.
fs::path mirror_dataset_root(const fs::path& mirrors_root, const domain::ProjectId& project) {
  return mirrors_root / project.to_string() / kDatasetFolderName;
}

std::expected<void, ProjectStoreError> write_link(const fs::path& app_data_dir, const MirrorLink& link) {
  // The record's own project_id picks the folder, so a changed id would write a different record
  // instead of replacing this one.
  const fs::path folder = mirror_dir(app_data_dir, link.project_id);
  if (auto made = atomic::create_dir_all(folder); !made)
    return std::unexpected(ProjectStoreError(ProjectStoreError::CreateDir{folder, std::move(made.error())}));
  auto written = atomic::write_replacing(folder / kLinkFileName, platform::json::to_pretty(link),
                                         atomic::Durability::durable);
  if (!written) return std::unexpected(ProjectStoreError(std::move(written.error())));
  return {};
}

// Rewrites the stored record with one field changed, so the rest survives. A missing record is an
// error here, while mark_baseline_unverified accepts it.
std::expected<MirrorLink, ProjectStoreError> set_sync_mode(const fs::path& app_data_dir,
                                                           const domain::ProjectId& project, SyncMode mode) {
  auto link = mirror_for_project(app_data_dir, project);
  if (!link)
    return std::unexpected(ProjectStoreError(ProjectStoreError::Read{
        mirror_dir(app_data_dir, project) / kLinkFileName, IoError::custom(std::string(kLinkNotFound))}));
  link->sync_mode = mode;
  if (auto written = write_link(app_data_dir, *link); !written) return std::unexpected(std::move(written.error()));
  return std::move(*link);
}

std::expected<MirrorLink, ProjectStoreError> finish_pull(const fs::path& app_data_dir, MirrorLink link,
                                                         std::optional<std::string> baseline_generation_id) {
  link.pull_state = PullState::Complete;
  // Only Direct is turned into Mirrored; a copy already in another mode keeps it.
  if (link.sync_mode == SyncMode::Direct) link.sync_mode = SyncMode::Mirrored;
  link.last_pull_at = platform::time::now();
  // An empty id replaces the old baseline as well, and the baseline still counts as verified.
  link.baseline_generation_id = std::move(baseline_generation_id);
  link.baseline_verified = true;
  link.pending_push.reset();
  if (auto written = write_link(app_data_dir, link); !written) return std::unexpected(std::move(written.error()));
  return link;
}

// Moves the baseline as finish_pull does, but leaves pull_state, sync_mode and last_pull_at as
// they were.
std::expected<MirrorLink, ProjectStoreError> record_push(const fs::path& app_data_dir, MirrorLink link,
                                                         std::optional<std::string> generation_id) {
  link.last_push_at = platform::time::now();
  link.baseline_generation_id = std::move(generation_id);
  link.baseline_verified = true;
  link.pending_push.reset();
  if (auto written = write_link(app_data_dir, link); !written) return std::unexpected(std::move(written.error()));
  return link;
}

std::expected<void, ProjectStoreError> mark_baseline_unverified(const fs::path& app_data_dir,
                                                                const domain::ProjectId& project) {
  auto link = mirror_for_project(app_data_dir, project);
  if (!link) return {};
  // The baseline id stays in the record; the next finish_pull or record_push sets the flag again.
  link->baseline_verified = false;
  return write_link(app_data_dir, *link);
}

// Resumes a record for the same remote, refuses or reclaims one for another remote, and starts
// afresh when there is none. The record is on disk before the caller gets it back.
std::expected<MirrorLink, ProjectStoreError> begin_pull(const fs::path& app_data_dir, const domain::ProjectId& project,
                                                        const std::string& remote_root, const std::string& local_root,
                                                        const std::optional<MirrorLink>& existing,
                                                        std::chrono::nanoseconds probe_deadline) {
  MirrorLink link;
  if (existing && same_root_within(existing->remote_root, remote_root)) {
    // A resumed copy keeps its stored local_root and remote_root; the arguments are used only for
    // a fresh record.
    link = *existing;
    link.pull_state = PullState::InProgress;
  } else if (existing) {
    // A complete copy is refused without probing the share. Only an unfinished one whose old root
    // is reported gone goes on to be deleted.
    if (existing->pull_state == PullState::Complete || still_exists(existing->remote_root, probe_deadline))
      return std::unexpected(ProjectStoreError(
          ProjectStoreError::MirrorMismatch{project.to_string(), existing->remote_root, remote_root}));
    platform::log::info(kLogTarget, kReclaimingStaleInfo,
                        {{"project_id", project.to_string()}, {"old_remote", existing->remote_root},
                         {"new_remote", remote_root}});
    // This must come before write_link: delete_mirror finds the old copy through the stored
    // record, then removes the record's folder, which would take a newly written record with it.
    if (auto removed = delete_mirror(app_data_dir, project); !removed) return std::unexpected(std::move(removed.error()));
    link = fresh_link(project, remote_root, local_root);
  } else {
    link = fresh_link(project, remote_root, local_root);
  }
  if (auto written = write_link(app_data_dir, link); !written) return std::unexpected(std::move(written.error()));
  return link;
}

}  // namespace kestrova::project_store::mirror
