#pragma once
// images_get_thumbnail: a small preview of one image of the open project, rendered at most once
// per version of its file on a scheduler worker, kept in the asset cache's "thumbnails" folder
// of the project and registered with the asset registry under "{prj}:{img}:thumbnail:{rev}".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "assets/asset_cache.hpp"
#include "assets/asset_registry.hpp"
#include "commands/call.hpp"
#include "kestrova/domain/error.hpp"
#include "scheduler/work_scheduler.hpp"

namespace kestrova::desktop::commands {
class Invocation;
}

namespace kestrova::desktop::commands::images {

inline constexpr std::string_view kGetThumbnail = "images_get_thumbnail";
inline constexpr std::string_view kThumbnailsDirName = "thumbnails";
inline constexpr std::string_view kReadFailedCode = "images.read_failed";
inline constexpr std::string_view kNotRegularMessage = "not a regular file: {}";
inline constexpr std::string_view kCancelledCode = "images.thumbnail_cancelled";
inline constexpr std::string_view kCancelledMessage = "thumbnail request was cancelled";
inline constexpr std::string_view kGenerateFailedCode = "images.thumbnail_generate_failed";
inline constexpr std::string_view kCacheFailedCode = "images.thumbnail_cache_failed";

struct ThumbnailData {
  std::string image_id;
  assets::AssetDescriptor asset;
  Json to_json() const;  // {"imageId", "asset"}
};

// The size a thumbnail is announced with, from the record: unchanged within 256 × 256, else
// fitted to 256 on the longer side (a zero side becomes 1).
struct NominalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const NominalSize&, const NominalSize&) = default;
};
NominalSize nominal_thumbnail_size(std::uint32_t width, std::uint32_t height);

// What the job takes along: copies only, so it needs no lock of the open project.
struct ThumbnailJob {
  std::string project_text;
  std::string image_text;
  std::filesystem::path source;
  std::shared_ptr<assets::AssetCache> cache;
  std::filesystem::path read_root;  // the source is read beneath it (readable_path)
};

// The thumbnail file, reused while intact, else rendered and written.
std::expected<std::filesystem::path, domain::ErrorEnvelope> thumbnail_job(const ThumbnailJob& job,
                                                                        const scheduler::CancelToken& cancel);

// The command's handler; it answers when the job has finished, from the job's thread.
Outcome images_get_thumbnail(Invocation& in);

}  // namespace kestrova::desktop::commands::images
