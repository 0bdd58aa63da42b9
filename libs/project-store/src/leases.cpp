/*
 * Keeps one JSON lease file per key beneath the project folder, naming the user and device that
 * hold it. Acquiring looks for a live lease of another device, then writes the caller's own.
 * Renewing is acquiring again, and a lease that is not renewed lapses by age.
 */
#include "kestrova/project_store/leases.hpp"

#include "file_io.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/project.hpp"

namespace kestrova::project_store::leases {
namespace fs = std::filesystem;

// The key becomes a file name, so anything but the project key or a parsable image id yields no
// path.
std::optional<fs::path> lease_path(const fs::path& root, std::string_view key) {
  if (key != kProjectLeaseKey && !domain::ImageId::parse(key)) return std::nullopt;
  return root / std::string(project::kProjectFolderName) / std::string(kLeasesFolder) / (std::string(key) + ".json");
}

// Both ends count as live: age zero and age exactly kLeaseTtl. A renewal time in the future does
// not.
bool is_live(const Lease& lease, platform::time::Timestamp now) {
  const auto age = now - lease.renewed_at;
  return age >= std::chrono::nanoseconds::zero() && age <= kLeaseTtl;
}

// A missing, unreadable, malformed or lapsed lease all read as no holder.
std::optional<Lease> current_holder(const fs::path& root, std::string_view key) {
  const auto path = lease_path(root, key);
  if (!path) return std::nullopt;
  auto text = detail::read_record_file(*path, detail::kSmallRecordLimit, &root);
  if (!text) return std::nullopt;
  auto lease = platform::json::from_text<Lease>(*text);
  if (!lease || !is_live(*lease, platform::time::now())) return std::nullopt;
  return std::move(*lease);
}

// The user is not compared, so another user on the same device takes the lease over. Write errors
// other than one leading out of the folder still return Acquired.
AcquireOutcome acquire(const fs::path& root, std::string_view key, const domain::UserId& user,
                       const domain::DeviceId& device, std::string_view display_name) {
  const auto path = lease_path(root, key);
  if (auto holder = current_holder(root, key); holder && holder->device_id != device)
    return HeldByOther{std::move(*holder)};
  const platform::time::Timestamp now = platform::time::now();
  // Asked again: keep this device's run of renewals, start a new one in every other case.
  auto again = current_holder(root, key);
  Lease lease{user, device, std::string(display_name),
              again && again->device_id == device ? again->acquired_at : now, now};
  if (path) {
    auto written = atomic::write_replacing(*path, platform::json::to_pretty(lease), atomic::Durability::durable);
    // A lease read beneath the dataset folder but written elsewhere would be granted to every
    // device that asks.
    if (!written && atomic::leads_out(written.error()))
      return Refused{written.error().to_string()};
  }
  return Acquired{std::move(lease)};
}

// Leaves the file when another device holds it live or when it was renewed after renewed_by, so a
// late release cannot drop a newer renewal. A lapsed or unreadable lease is removed.
void release(const fs::path& root, std::string_view key, const domain::DeviceId& device,
             platform::time::Timestamp renewed_by) {
  if (auto holder = current_holder(root, key); holder && (holder->device_id != device || holder->renewed_at > renewed_by))
    return;
  if (const auto path = lease_path(root, key)) (void)atomic::remove_file(*path);
}

}  // namespace kestrova::project_store::leases
