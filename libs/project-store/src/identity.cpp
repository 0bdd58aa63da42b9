/*
 * Supplies the identity record of the local user, reading it from a JSON file in the application
 * data folder or creating it there on first use. Names come from environment variables, and the
 * host name can also come from a file; what cannot be detected is left empty or gets a default. A
 * stored record keeps its ids: later calls only fill in a missing hostname or os and write the
 * result back.
 */
#include "kestrova/project_store/identity.hpp"

#include <cstdlib>
#include <span>

#include "file_io.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/atomic.hpp"

namespace kestrova::project_store::identity {

namespace fs = std::filesystem;
namespace utf8 = platform::utf8;

namespace {

constexpr std::string_view kUserVariables[] = {"USER", "LOGNAME", "USERNAME"};
constexpr std::string_view kHostVariables[] = {"HOSTNAME", "HOST", "COMPUTERNAME"};
constexpr const char* kHostnameFile = "/etc/hostname";

#if defined(__linux__)
constexpr std::string_view kSystemName = "linux";
#else
#error "unsupported operating system"
#endif

#if defined(__x86_64__)
constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArchitecture = "x86";
#else
#error "unsupported architecture"
#endif

// The first variable that is set with a UTF-8 value; values that are not UTF-8 count as unset.
std::optional<std::string> first_set(std::span<const std::string_view> names) {
  // The array order is the precedence. The name is copied into a std::string because getenv needs
  // a terminated string, which a string_view does not promise.
  for (std::string_view name : names) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && utf8::is_valid(value)) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::string system_text() {
  std::string out(kSystemName);
  out += " (";
  out += kArchitecture;
  out += ')';
  return out;
}

// Only the first variable found is judged: if it is blank the result is none, and later names are
// not tried.
std::optional<std::string> detect_system_user() {
  auto value = first_set(kUserVariables);
  if (!value || utf8::is_blank(*value)) return std::nullopt;
  return value;
}

// A blank variable falls through to the file here. The file's text is trimmed, so "box" plus a
// newline gives "box"; a variable's value is returned as it is.
std::optional<std::string> detail::detect_hostname_from(const fs::path& hostname_file) {
  auto value = first_set(kHostVariables);
  if (value && !utf8::is_blank(*value)) return value;
  auto text = project_store::detail::read_text_file(hostname_file);
  if (!text) return std::nullopt;
  const std::string_view trimmed = utf8::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> detect_hostname() { return detail::detect_hostname_from(kHostnameFile); }

UserIdentity UserIdentity::make_new() {
  UserIdentity id;
  id.user_id = domain::UserId::generate();
  id.display_name = detect_system_user().value_or(std::string(kDefaultDisplayName));
  id.device_id = domain::DeviceId::generate();
  id.created_at = platform::time::now();
  id.hostname = detect_hostname();
  id.os = system_text();
  return id;
}

std::expected<UserIdentity, ProjectStoreError> ensure_user_identity(const fs::path& app_data_dir) {
  const fs::path path = app_data_dir / kIdentityFileName;
  // A failed probe is an error, not an absent file; going on would replace an existing identity
  // with fresh ids.
  auto presence = project_store::detail::probe(path);
  if (!presence) return std::unexpected(ProjectStoreError::Read{path, std::move(presence.error())});

  if (*presence == project_store::detail::Presence::regular_file) {
    auto text = project_store::detail::read_text_file(path);
    if (!text) return std::unexpected(ProjectStoreError::Read{path, std::move(text.error())});
    auto parsed = platform::json::from_text<UserIdentity>(*text);
    if (!parsed) return std::unexpected(ProjectStoreError::ParseJson{path, std::move(parsed.error())});
    UserIdentity identity = std::move(*parsed);
    // Taken before the gaps are filled, since afterwards the fields no longer show that the file
    // lacked them.
    const bool incomplete = !identity.hostname || !identity.os;
    if (!identity.hostname) identity.hostname = detect_hostname();
    if (!identity.os) identity.os = system_text();
    // A failed completion changes nothing the caller can act on.
    if (incomplete) (void)atomic::write_atomic_json(path, identity);
    return identity;
  }

  if (auto made = atomic::create_dir_all(app_data_dir); !made)
    return std::unexpected(ProjectStoreError::CreateDir{app_data_dir, std::move(made.error())});
  UserIdentity identity = UserIdentity::make_new();
  if (auto written = atomic::write_atomic_json(path, identity); !written)
    return std::unexpected(ProjectStoreError(std::move(written.error())));
  return identity;
}

}  // namespace kestrova::project_store::identity
