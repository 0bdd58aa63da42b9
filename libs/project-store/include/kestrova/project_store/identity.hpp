#pragma once
// The local user and device: identity.json in the app-data folder, made at the first start and
// read at every later one. A damaged file is never repaired or replaced here.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/timestamp_json.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::identity {

inline constexpr std::string_view kIdentityFileName = "identity.json";
inline constexpr std::string_view kDefaultDisplayName = "Local User";

struct UserIdentity {
  domain::UserId user_id;
  std::string display_name;
  domain::DeviceId device_id;
  platform::time::Timestamp created_at;
  std::optional<std::string> hostname;
  std::optional<std::string> os;

  // New ids, the system user's name (or "Local User"), now, the host name and this system.
  static UserIdentity make_new();

  friend bool operator==(const UserIdentity&, const UserIdentity&) = default;
};

// Reads identity.json in `app_data_dir`, completing a missing host name or system (and writing
// the file back, ignoring a failure), or makes and writes a new identity when there is none.
// A file that cannot be read or parsed is an error and stays as it is; so is a failure to
// look at the file, which must not be taken for a missing one.
std::expected<UserIdentity, ProjectStoreError> ensure_user_identity(const std::filesystem::path& app_data_dir);

// The first of USER, LOGNAME, USERNAME that is set (as UTF-8); none when that one is blank.
std::optional<std::string> detect_system_user();

// The first of HOSTNAME, HOST, COMPUTERNAME that is set (as UTF-8) and not blank, else the
// trimmed content of /etc/hostname.
std::optional<std::string> detect_hostname();

// "{system} ({architecture})", e.g. "linux (x86_64)".
std::string system_text();

namespace detail {
// detect_hostname with another file in place of /etc/hostname.
std::optional<std::string> detect_hostname_from(const std::filesystem::path& hostname_file);
}  // namespace detail

}  // namespace kestrova::project_store::identity

namespace kestrova::platform::json {

template <>
struct Record<project_store::identity::UserIdentity> {
  using I = project_store::identity::UserIdentity;
  static constexpr std::string_view name = "UserIdentity";
  static constexpr auto fields = std::tuple{field("userId", &I::user_id),
                                            field("displayName", &I::display_name),
                                            field("deviceId", &I::device_id),
                                            field("createdAt", &I::created_at),
                                            optional_field("hostname", &I::hostname, Absent::omit),
                                            optional_field("os", &I::os, Absent::omit)};
};

}  // namespace kestrova::platform::json
