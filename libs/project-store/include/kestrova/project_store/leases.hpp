#pragma once
// Leases: a small JSON file per image (or "__project__") in `.kestrova/leases` that tells other
// devices on the same dataset who is editing it. Advisory only; a lease is live for 300 s after
// its last renewal. Only a lease whose write was refused is reported: it is not granted.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/timestamp_json.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/time.hpp"

namespace kestrova::project_store::leases {

inline constexpr std::string_view kLeasesFolder = "leases";
inline constexpr std::string_view kProjectLeaseKey = "__project__";
inline constexpr std::chrono::seconds kLeaseTtl{300};

struct Lease {
  domain::UserId user_id;
  domain::DeviceId device_id;
  std::string display_name;
  platform::time::Timestamp acquired_at{};
  platform::time::Timestamp renewed_at{};

  friend bool operator==(const Lease&, const Lease&) = default;
};

struct Acquired {
  Lease lease;
  friend bool operator==(const Acquired&, const Acquired&) = default;
};
struct HeldByOther {
  Lease lease;
  friend bool operator==(const HeldByOther&, const HeldByOther&) = default;
};
// The lease file could not be written where it belongs: a link there leads out of the dataset
// folder. Nothing was written, and no device holds the lease by this call.
struct Refused {
  std::string reason;  // the write's error, naming the link
  friend bool operator==(const Refused&, const Refused&) = default;
};
using AcquireOutcome = std::variant<Acquired, HeldByOther, Refused>;

// `<root>/.kestrova/leases/{key}.json`, for an image id text or "__project__" only; none for any
// other key, which then reads as no lease and is never written or removed.
std::optional<std::filesystem::path> lease_path(const std::filesystem::path& root, std::string_view key);

// Live when 0 <= now - renewedAt <= 300 s, to the nanosecond.
bool is_live(const Lease& lease, platform::time::Timestamp now);

// The live lease on the key; none when the file is missing, unreadable, malformed or expired,
// or is not a regular file of at most 64 KiB.
std::optional<Lease> current_holder(const std::filesystem::path& root, std::string_view key);

// Takes or renews the key for this device, unless another device holds it live. A write refused
// for a link that leads out of the dataset folder answers Refused; any other failed write (a
// share that cannot be written) still answers Acquired.
AcquireOutcome acquire(const std::filesystem::path& root, std::string_view key, const domain::UserId& user,
                       const domain::DeviceId& device, std::string_view display_name);

// Removes the lease file unless another device holds it live, or this device renewed it after
// `renewed_by` (a release that reached the share late leaves a later edit's lease in place);
// every error is ignored, and nothing is removed through a link out of the dataset folder.
void release(const std::filesystem::path& root, std::string_view key, const domain::DeviceId& device,
             platform::time::Timestamp renewed_by);

}  // namespace kestrova::project_store::leases

namespace kestrova::platform::json {

template <>
struct Record<project_store::leases::Lease> {
  using T = project_store::leases::Lease;
  static constexpr std::string_view name = "Lease";
  static constexpr auto fields =
      std::tuple{field("userId", &T::user_id), field("deviceId", &T::device_id),
                 field("displayName", &T::display_name), field("acquiredAt", &T::acquired_at),
                 field("renewedAt", &T::renewed_at)};
};

}  // namespace kestrova::platform::json
