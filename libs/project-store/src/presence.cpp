/*
 * Keeps one small JSON record per device inside the project folder, telling who is at work and on
 * which image, and reads those records back. The files are the only state shared between devices:
 * heartbeat replaces the device's own file whole, and the listing scans the folder for records
 * recent enough to count as live. Readers treat an unreadable or malformed record as absent, so
 * only heartbeat reports errors.
 */
#include "kestrova/project_store/presence.hpp"

#include <system_error>
#include <unordered_map>

#include "file_io.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/project.hpp"

namespace kestrova::project_store::presence {

namespace fs = std::filesystem;

namespace {
fs::path folder(const fs::path& root) { return root / project::kProjectFolderName / kFolderName; }
}  // namespace

fs::path presence_path(const fs::path& root, const domain::DeviceId& device) {
  return folder(root) / (device.to_string() + ".json");
}

std::expected<void, ProjectStoreError> heartbeat(const fs::path& root, const domain::UserId& user,
                                                 const domain::DeviceId& device, std::string_view display_name,
                                                 const std::optional<domain::ImageId>& active_image) {
  // Each beat rebuilds the whole record, so an empty active_image clears the image named by the
  // previous one.
  const PresenceRecord record{user, device, std::string(display_name), active_image, platform::time::now()};
  auto written = atomic::write_replacing(presence_path(root, device), platform::json::to_pretty(record),
                                         atomic::Durability::durable);
  if (!written) return std::unexpected(ProjectStoreError(std::move(written.error())));
  return {};
}

// Age is not checked here, so a record that the listing leaves out as stale can still be returned.
std::optional<PresenceRecord> read_presence(const fs::path& root, const domain::DeviceId& device) {
  auto text = detail::read_record_file(presence_path(root, device), detail::kSmallRecordLimit, &root);
  if (!text) return std::nullopt;
  auto record = platform::json::from_text<PresenceRecord>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::vector<PresenceRecord> list_active_presence_at(const fs::path& root, platform::time::Timestamp now) {
  std::vector<PresenceRecord> out;
  auto live = [&](const fs::path& path) -> std::optional<PresenceRecord> {
    auto text = detail::read_record_file(path, detail::kSmallRecordLimit, &root);
    if (!text) return std::nullopt;
    auto record = platform::json::from_text<PresenceRecord>(*text);
    if (!record) return std::nullopt;
    // An age of exactly kLiveWindow is still live. A heartbeat later than now, say 101 against
    // 100, gives -1 and is left out.
    const auto age = now - record->last_heartbeat;
    if (age < platform::time::Timestamp::duration::zero() || age > kLiveWindow) return std::nullopt;
    return std::move(*record);
  };
  std::error_code ec;
  std::optional<fs::directory_iterator> listing;
  {
    const platform::share_watch::Call call;
    // The optional lets the iterator be built while the Call exists and outlive it.
    listing.emplace(folder(root), ec);
  }
  if (ec) return out;
  // A hidden file is a write that has not landed (or never will): its record is the device's
  // only once renamed. One device listed twice (a share's listing can repeat an entry that moves
  // while it is read) keeps its newest heartbeat, in the place it was first listed.
  std::unordered_map<domain::DeviceId, std::size_t> at;
  // The step is at the end of the body, where it can report through ec instead of throwing.
  for (fs::directory_iterator& it = *listing; it != fs::directory_iterator();) {
    const bool hidden = it->path().filename().native().starts_with('.');
    if (auto record = hidden ? std::nullopt : live(it->path())) {
      // The map holds positions in out. Heartbeats A 10, B 12, A 15 put A at 0 and B at 1, then
      // replace out[0].
      if (auto [seen, fresh] = at.try_emplace(record->device_id, out.size()); fresh)
        out.push_back(std::move(*record));
      else if (record->last_heartbeat > out[seen->second].last_heartbeat)
        out[seen->second] = std::move(*record);
    }
    const platform::share_watch::Call call;
    // A listing that fails midway still returns the records found so far.
    if (it.increment(ec); ec) break;
  }
  return out;
}

std::vector<PresenceRecord> list_active_presence(const fs::path& root) {
  return list_active_presence_at(root, platform::time::now());
}

}  // namespace kestrova::project_store::presence
