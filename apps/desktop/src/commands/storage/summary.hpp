#pragma once
// What the application keeps on this computer that could be removed, item by item, and the free
// space of the disks that hold it. Read-only: it measures and never deletes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::storage {

inline constexpr std::string_view kSummaryCommand = "storage_summary";
inline constexpr std::string_view kScanFailedCode = "storage.scan_failed";

inline constexpr std::string_view kAssetCache = "assetCache";
inline constexpr std::string_view kEmbeddings = "embeddings";
inline constexpr std::string_view kModelPrefix = "model:";
inline constexpr std::string_view kMirrorPrefix = "mirror:";
inline constexpr std::string_view kAssetCacheFolder = "asset-cache";
inline constexpr std::string_view kEmbeddingsFolder = "embeddings";

inline constexpr std::string_view kThisComputer = "This computer";
inline constexpr std::string_view kCopiesFolderVolume = "Local copies folder";
inline constexpr std::string_view kModelBusyReason = "A model download is running. Try again when it finishes.";

enum class StorageRisk : std::uint8_t { Safe, Confirm };

struct StorageItem {
  std::string id;
  std::string category;
  std::string label;
  std::optional<std::string> detail;
  std::uint64_t bytes = 0;
  StorageRisk risk = StorageRisk::Safe;
  bool reclaimable = true;
  std::optional<std::string> blocked_reason;
};

struct StorageVolume {
  std::string label;
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
};

struct StorageReport {
  std::vector<StorageItem> items;
  std::uint64_t reclaimable_safe_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::vector<StorageVolume> volumes;
};

nlohmann::ordered_json to_json(const StorageReport& report);

// One of the fixed safe rows: id and category `key`, reclaimable exactly when not blocked.
void build_items(std::vector<StorageItem>& items, std::string_view key, std::string_view label,
                 std::string_view detail, std::uint64_t bytes, std::optional<std::string> blocked_reason);

// The file system holding `path`, or its nearest existing ancestor; none when statfs fails.
std::optional<StorageVolume> volume_for(std::string_view label, const std::filesystem::path& path);

// The whole measurement: the blocking task of storage_summary.
StorageReport measure_storage(const run::AppHandle& app, state::AppState& state);

}  // namespace kestrova::desktop::commands::storage
