#pragma once
// Local copies of shared-folder projects: the link record mirrors/{projectId}/mirror.json in the
// app-data folder, its writers, the list of copies, the removal of a copy, and the comparison of
// dataset roots that finds the copy standing in for a folder.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/timestamp_json.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/project_store/error.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::project_store::mirror {

inline constexpr std::string_view kMirrorsFolder = "mirrors";
inline constexpr std::string_view kLinkFileName = "mirror.json";
inline constexpr std::uint32_t kLinkSchemaVersion = 1;
inline constexpr std::string_view kLogTarget = "kestrova_project_store::mirror";
inline constexpr std::string_view kParseWarning = "could not parse mirror.json; ignoring this mirror";
inline constexpr std::string_view kNewerVersionWarning = "mirror.json is from a newer version; ignoring it";
inline constexpr std::string_view kLinkNotFound = "mirror link not found";
inline constexpr std::string_view kDatasetFolderName = "dataset";
inline constexpr std::string_view kNotACopyFolder = "this folder is not a local copy's dataset folder, so it was not removed";
inline constexpr std::string_view kReclaimingStaleInfo =
    "reclaiming stale in-progress mirror whose remote folder no longer exists";
// Root comparisons wait this long for each canonical form.
inline constexpr std::chrono::nanoseconds kRootProbeDeadline = std::chrono::milliseconds(1500);

enum class SyncMode : std::uint8_t { Direct, Mirrored, Offline };
enum class PullState : std::uint8_t { InProgress, Complete };

// A send about to publish: written before the share's manifest moves and cleared when the send
// is recorded, so a send cut off in between is known for what it published and from what.
struct PendingPush {
  std::string generation_id;                                  // the share's generation to be
  std::optional<workspace::GenerationManifest> local_manifest;  // the copy's generation it was merged from
  friend bool operator==(const PendingPush&, const PendingPush&) = default;
};

struct MirrorLink {
  std::uint32_t schema_version = kLinkSchemaVersion;
  domain::ProjectId project_id;
  std::string remote_root;
  std::string local_root;
  platform::time::Timestamp created_at;
  std::optional<platform::time::Timestamp> last_pull_at;
  std::optional<platform::time::Timestamp> last_push_at;
  std::optional<std::string> baseline_generation_id;
  SyncMode sync_mode = SyncMode::Mirrored;
  PullState pull_state = PullState::InProgress;
  bool baseline_verified = false;
  std::optional<PendingPush> pending_push;
  friend bool operator==(const MirrorLink&, const MirrorLink&) = default;
};

// mirrors/{projectId} in the app-data folder.
std::filesystem::path mirror_dir(const std::filesystem::path& app_data_dir, const domain::ProjectId& project);

// The project's link record; none when the file is missing or unreadable, and none with a
// warning when it cannot be parsed or comes from a newer version.
std::optional<MirrorLink> mirror_for_project(const std::filesystem::path& app_data_dir,
                                             const domain::ProjectId& project);

// The copy's generation that a recorded, unfinished send was merged from: every prune of the
// copy keeps it until the send is finished. None without such a record.
std::optional<std::string> pending_local_generation(const std::filesystem::path& app_data_dir,
                                                    const domain::ProjectId& project);

// The folder under which new copies' dataset folders are made: `mirror_root` when it holds more
// than white space (used as written), else the app-data folder's "mirrors".
std::filesystem::path mirrors_root(const std::filesystem::path& app_data_dir, const std::optional<std::string>& mirror_root);

// {mirrors root}/{projectId}/dataset.
std::filesystem::path mirror_dataset_root(const std::filesystem::path& mirrors_root, const domain::ProjectId& project);

// Replaces the record's mirror.json durably, byte-exact: keys in field order, two-space
// indentation, no final line feed, absent optional keys left out.
std::expected<void, ProjectStoreError> write_link(const std::filesystem::path& app_data_dir, const MirrorLink& link);

// The record with its mode switched; "mirror link not found" when there is no record.
std::expected<MirrorLink, ProjectStoreError> set_sync_mode(const std::filesystem::path& app_data_dir,
                                                           const domain::ProjectId& project, SyncMode mode);

// After a completed download or refresh: complete, direct turned mirrored, pulled now, the
// baseline generation replaced and verified, no send pending.
std::expected<MirrorLink, ProjectStoreError> finish_pull(const std::filesystem::path& app_data_dir, MirrorLink link,
                                                         std::optional<std::string> baseline_generation_id);

// After a completed send: pushed now, the baseline generation replaced and verified, no send
// pending.
std::expected<MirrorLink, ProjectStoreError> record_push(const std::filesystem::path& app_data_dir, MirrorLink link,
                                                         std::optional<std::string> generation_id);

// Clears baselineVerified; nothing to do without a record.
std::expected<void, ProjectStoreError> mark_baseline_unverified(const std::filesystem::path& app_data_dir,
                                                                const domain::ProjectId& project);

// The record a download starts from, written "inProgress": the existing one when it mirrors the
// same shared folder; a new one when there is none, or when an unfinished copy's shared folder is
// gone (the old copy is removed first). A copy of another folder that is complete, or whose
// folder still exists or does not answer within `probe_deadline`, is refused.
std::expected<MirrorLink, ProjectStoreError> begin_pull(const std::filesystem::path& app_data_dir,
                                                        const domain::ProjectId& project, const std::string& remote_root,
                                                        const std::string& local_root,
                                                        const std::optional<MirrorLink>& existing,
                                                        std::chrono::nanoseconds probe_deadline);

// Removes a folder and everything under it without following any symbolic link: links are
// removed as links, and the walk goes through folder descriptors, so a folder swapped for a link
// meanwhile is not entered. A missing folder counts as removed.
std::expected<void, ProjectStoreError> remove_tree(const std::filesystem::path& folder);
// The same, answering the bytes of the regular files it removed (links and other entries count
// nothing), summed by the walk that removes them.
std::expected<std::uint64_t, ProjectStoreError> remove_tree_measured(const std::filesystem::path& folder);

// Removes a copy: its dataset folder, only when `localRoot` has the form a download gives it
// (absolute, ending in {projectId}/dataset, a real folder or nothing), then mirrors/{projectId}.
// Deleting a copy that does not exist succeeds.
std::expected<void, ProjectStoreError> delete_mirror(const std::filesystem::path& app_data_dir,
                                                     const domain::ProjectId& project);

// Every readable record, in listing order; unreadable ones are skipped silently.
std::vector<MirrorLink> list_mirrors(const std::filesystem::path& app_data_dir);

// Both texts name the same dataset root: equal as text, equal without trailing separators, or
// equal as paths after each is canonicalised (within the fixed deadline; else its stripped text).
bool same_root_within(std::string_view a, std::string_view b);

// The first listed copy whose local root, or else remote root, is the same root as `root`,
// when its download is complete; none when there is none or the first match is incomplete.
std::optional<MirrorLink> usable_mirror_for(const std::filesystem::path& app_data_dir, std::string_view root);
// The same among copies already listed.
std::optional<MirrorLink> usable_mirror_in(std::span<const MirrorLink> links, std::string_view root);

}  // namespace kestrova::project_store::mirror

namespace kestrova::platform::json {

template <>
struct Enum<project_store::mirror::SyncMode> {
  using E = project_store::mirror::SyncMode;
  static constexpr EnumText<E> values[] = {{E::Direct, "direct"}, {E::Mirrored, "mirrored"}, {E::Offline, "offline"}};
};

template <>
struct Enum<project_store::mirror::PullState> {
  using E = project_store::mirror::PullState;
  static constexpr EnumText<E> values[] = {{E::InProgress, "inProgress"}, {E::Complete, "complete"}};
};

template <>
struct Record<project_store::mirror::PendingPush> {
  using P = project_store::mirror::PendingPush;
  static constexpr std::string_view name = "PendingPush";
  static constexpr auto fields = std::tuple{field("generationId", &P::generation_id),
                                            optional_field("localManifest", &P::local_manifest, Absent::omit)};
};

template <>
struct Record<project_store::mirror::MirrorLink> {
  using L = project_store::mirror::MirrorLink;
  static constexpr std::string_view name = "MirrorLink";
  static constexpr auto fields =
      std::tuple{field("schemaVersion", &L::schema_version),
                 field("projectId", &L::project_id),
                 field("remoteRoot", &L::remote_root),
                 field("localRoot", &L::local_root),
                 field("createdAt", &L::created_at),
                 optional_field("lastPullAt", &L::last_pull_at, Absent::omit),
                 optional_field("lastPushAt", &L::last_push_at, Absent::omit),
                 optional_field("baselineGenerationId", &L::baseline_generation_id, Absent::omit),
                 field("syncMode", &L::sync_mode).with_default(),
                 field("pullState", &L::pull_state),
                 field("baselineVerified", &L::baseline_verified).with_default(),
                 optional_field("pendingPush", &L::pending_push, Absent::omit)};
};

}  // namespace kestrova::platform::json
