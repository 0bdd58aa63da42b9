/*
 * Builds the JSON that the interface receives for answers and events, with keys in the order they
 * are assigned. The answer is built from the item form, and items and events share status_text, so
 * both spell a status alike.
 */
#include "commands/storage/results.hpp"

namespace kestrova::desktop::commands::storage {

std::string_view status_text(CleanupItemStatus status) {
  switch (status) {
    case CleanupItemStatus::Running: return "running";
    case CleanupItemStatus::Cleaned: return "cleaned";
    case CleanupItemStatus::Skipped: return "skipped";
    case CleanupItemStatus::Failed: return "failed";
  }
  // Reached only by a value outside the four members, such as one made by a cast.
  return "failed";
}

nlohmann::ordered_json to_json(const CleanupItemResult& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = item.id;
  out["status"] = status_text(item.status);
  out["freedBytes"] = item.freed_bytes;
  // Without a reason the key is left out, not set to null.
  if (item.reason) out["reason"] = *item.reason;
  return out;
}

nlohmann::ordered_json to_json(const CleanupResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["freedBytes"] = result.freed_bytes;
  // Made an array up front, so a result without items gives [] and not null.
  out["items"] = nlohmann::ordered_json::array();
  for (const CleanupItemResult& item : result.items) out["items"].push_back(to_json(item));
  return out;
}

nlohmann::ordered_json to_json(const StorageJobEvent& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["jobId"] = event.job_id;
  out["itemId"] = event.item_id;
  out["index"] = event.index;
  out["total"] = event.total;
  out["status"] = status_text(event.status);
  out["freedBytes"] = event.freed_bytes;
  return out;
}

CleanupItemResult skipped(std::string_view item_id, std::string_view reason) {
  // The fields are filled by position, so this must change along with the field order of
  // CleanupItemResult.
  return CleanupItemResult{std::string(item_id), CleanupItemStatus::Skipped, 0, std::string(reason)};
}

}  // namespace kestrova::desktop::commands::storage
