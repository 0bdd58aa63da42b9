#pragma once
// Taking a sync's merge into the local copy: conflict records with the shared folder's version
// and its masks, the merged corpus as a new local generation, stale records forgotten, the
// shared folder's changed masks and the image files the copy lacks fetched. Then the open
// project is reloaded from disk, unless it changed meanwhile.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/sync/events.hpp"
#include "commands/sync/masks.hpp"
#include "commands/sync/merge.hpp"
#include "error/command_error.hpp"
#include "kestrova/platform/work.hpp"
#include "kestrova/domain/ids.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::sync {

inline constexpr std::string_view kConflictWriteFailedCode = "sync.conflict_write_failed";
inline constexpr std::string_view kLocalWriteFailedCode = "sync.local_write_failed";
inline constexpr std::string_view kImageReadWarning = "could not read an image on the shared folder";
inline constexpr std::string_view kImageFetchWarning = "could not fetch a new image from the shared folder";
inline constexpr std::string_view kKeptSessionInfo = "kept the session after a sync: it holds unsaved edits";
inline constexpr std::string_view kReloadFailedWarning = "could not reload the session after a sync";
inline constexpr std::string_view kReloadNotOpenCode = "project.not_open";
inline constexpr std::string_view kReloadNotOpenMessage = "no project is open to reload";
inline constexpr std::string_view kReloadUnreadableMessage =
    "the project at {} became unreadable while it was being reloaded";

struct LocalAdoption {
  std::uint64_t mask_files_copied = 0;
  std::uint64_t images_fetched = 0;
  bool complete = true;  // every copy succeeded and nothing was cancelled
};

struct FetchedImages {
  std::uint64_t images_fetched = 0;
  std::uint64_t bytes_copied = 0;
  bool complete = true;
};

// Copies each image of `images` whose file the local copy lacks (or holds empty) from the shared
// folder; paths that leave the images folder are never fetched. A file absent on the share is
// skipped; one that is not a regular file there is skipped without being opened.
FetchedImages fetch_missing_images(const std::filesystem::path& local_root, const std::filesystem::path& remote_root,
                                   const std::vector<domain::ImageRecord>& images,
                                   const platform::work::Controls& controls);

// With `write_generation` false the local copy's current generation already is the merged
// corpus (a fast-forward send) and is left as it is.
std::expected<LocalAdoption, error::CommandError> adopt_merge_locally(
    const std::filesystem::path& app_data_dir, const domain::ProjectId& project,
    const std::filesystem::path& local_root, const std::filesystem::path& remote_root, const SyncMerge& merge,
    const platform::work::Controls& controls, bool write_generation = true);

// Replaces the open project with one read back from its folder. The open project is kept, and
// the reason logged, when it holds unsaved edits, or when between the first look and the swap
// it was edited, its conflicts changed, or another project took its place. `before_swap` runs
// after the reads, before the swap (tests use it). Never fails.
void adopt_synced_corpus(state::AppState& state, std::string_view job_id,
                         const std::function<void()>& before_swap = {});

}  // namespace kestrova::desktop::commands::sync
