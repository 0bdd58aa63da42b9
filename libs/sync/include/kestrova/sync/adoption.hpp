#pragma once
// Taking a sync's merge into the local copy: conflict records with the shared folder's version
// and its masks, the merged corpus as a new local generation, stale records forgotten, the
// shared folder's changed masks and the image files the copy lacks fetched.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/platform/work.hpp"
#include "kestrova/sync/merge.hpp"

namespace kestrova::sync {

inline constexpr std::string_view kImageReadWarning = "could not read an image on the shared folder";
inline constexpr std::string_view kImageFetchWarning = "could not fetch a new image from the shared folder";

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
std::expected<LocalAdoption, domain::ErrorEnvelope> adopt_merge_locally(
    const std::filesystem::path& app_data_dir, const domain::ProjectId& project,
    const std::filesystem::path& local_root, const std::filesystem::path& remote_root, const SyncMerge& merge,
    const platform::work::Controls& controls, bool write_generation = true);

}  // namespace kestrova::sync
