#pragma once
// app_get_health: the running version, where the log files are expected, and whether this run
// uses a session-only identity.

#include <cstdint>
#include <optional>
#include <string>

#include "commands/call.hpp"

namespace kestrova::desktop::commands::health {

inline constexpr std::string_view kCommand = "app_get_health";
inline constexpr std::uint32_t kSchemaVersion = 1;

struct AppHealth {
  std::string app_version;
  std::uint32_t schema_version = kSchemaVersion;
  std::optional<std::string> log_dir;
  bool identity_is_ephemeral = false;

  Json to_json() const;  // appVersion, schemaVersion, logDir, identityIsEphemeral
};

}  // namespace kestrova::desktop::commands::health
