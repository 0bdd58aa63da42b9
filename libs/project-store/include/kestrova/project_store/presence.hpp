#pragma once
// Who else has the dataset open: one small record per device under `.kestrova/presence`,
// rewritten by every heartbeat. A record counts as live for 90 seconds after it was written.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/timestamp_json.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::presence {

inline constexpr std::string_view kFolderName = "presence";
inline constexpr std::chrono::seconds kLiveWindow{90};

struct PresenceRecord {
  domain::UserId user_id;
  domain::DeviceId device_id;
  std::string display_name;
  std::optional<domain::ImageId> active_image_id;
  platform::time::Timestamp last_heartbeat{};
  friend bool operator==(const PresenceRecord&, const PresenceRecord&) = default;
};

// `<root>/.kestrova/presence/<deviceId>.json`; touches nothing on disk.
std::filesystem::path presence_path(const std::filesystem::path& root, const domain::DeviceId& device);

// Writes this device's record, stamped now, by durable atomic replacement.
std::expected<void, ProjectStoreError> heartbeat(const std::filesystem::path& root, const domain::UserId& user,
                                                 const domain::DeviceId& device, std::string_view display_name,
                                                 const std::optional<domain::ImageId>& active_image);

// This device's record as it stands, whatever its age; none when missing or unreadable.
std::optional<PresenceRecord> read_presence(const std::filesystem::path& root, const domain::DeviceId& device);

// The records written at most 90 s before now (none from the future), in listing order. Never
// fails: unreadable entries are passed over.
std::vector<PresenceRecord> list_active_presence(const std::filesystem::path& root);
// The same, measured against `now`.
std::vector<PresenceRecord> list_active_presence_at(const std::filesystem::path& root, platform::time::Timestamp now);

}  // namespace kestrova::project_store::presence

namespace kestrova::platform::json {

template <>
struct Record<project_store::presence::PresenceRecord> {
  using T = project_store::presence::PresenceRecord;
  static constexpr std::string_view name = "PresenceRecord";
  static constexpr bool accept_array = false;
  static constexpr auto fields = std::tuple{field("userId", &T::user_id), field("deviceId", &T::device_id),
                                            field("displayName", &T::display_name),
                                            optional_field("activeImageId", &T::active_image_id, Absent::null),
                                            field("lastHeartbeat", &T::last_heartbeat)};
};

}  // namespace kestrova::platform::json
