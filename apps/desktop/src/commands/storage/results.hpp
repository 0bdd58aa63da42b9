#pragma once
// What a storage cleanup answers and reports: one result per item, and the "storage-job" event
// sent when each item starts and ends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::desktop::commands::storage {

enum class CleanupItemStatus : std::uint8_t { Running, Cleaned, Skipped, Failed };

std::string_view status_text(CleanupItemStatus status);

struct CleanupItemResult {
  std::string id;
  CleanupItemStatus status = CleanupItemStatus::Cleaned;
  std::uint64_t freed_bytes = 0;
  std::optional<std::string> reason;
};

struct CleanupResult {
  std::uint64_t freed_bytes = 0;
  std::vector<CleanupItemResult> items;
};

// The payload of "storage-job": no "type" key, unlike the other job events.
struct StorageJobEvent {
  std::string job_id;
  std::string item_id;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  CleanupItemStatus status = CleanupItemStatus::Running;
  std::uint64_t freed_bytes = 0;
};

nlohmann::ordered_json to_json(const CleanupItemResult& item);
nlohmann::ordered_json to_json(const CleanupResult& result);
nlohmann::ordered_json to_json(const StorageJobEvent& event);

// A skipped item: nothing freed, with the reason.
CleanupItemResult skipped(std::string_view item_id, std::string_view reason);

}  // namespace kestrova::desktop::commands::storage
