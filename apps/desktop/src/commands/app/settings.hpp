#pragma once
// The settings commands: the application settings (app-settings.json, tested against fixed
// ranges on save) and the open project's settings (project-settings.json, one live copy held by
// the open project). The identity commands of the same area are in identity.hpp.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/args.hpp"
#include "commands/call.hpp"
#include "kestrova/project_store/settings.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {

template <>
struct ArgParser<project_store::settings::AppSettings> {
  static std::expected<project_store::settings::AppSettings, std::string> parse(const Json& v);
};
template <>
struct ArgParser<project_store::settings::ProjectSettings> {
  static std::expected<project_store::settings::ProjectSettings, std::string> parse(const Json& v);
};

}  // namespace kestrova::desktop::commands

namespace kestrova::desktop::commands::settings {

inline constexpr std::string_view kTarget = "desktop::commands::settings";
inline constexpr std::string_view kAppGet = "app_settings_get";
inline constexpr std::string_view kAppSet = "app_settings_set";
inline constexpr std::string_view kProjectGet = "project_settings_get";
inline constexpr std::string_view kProjectSet = "project_settings_set";
inline constexpr std::string_view kInvalidValueCode = "settings.invalid_value";
inline constexpr std::string_view kAppWriteFailedCode = "settings.app_write_failed";
inline constexpr std::string_view kProjectWriteFailedCode = "settings.project_write_failed";
inline constexpr std::string_view kNoProjectOpenCode = "settings.no_project_open";
inline constexpr std::string_view kNoProjectOpenMessage = "no project is open";

// The bodies, for the handlers and the tests.
project_store::settings::AppSettings app_settings_get(const state::AppState& state);
std::expected<project_store::settings::AppSettings, domain::ErrorEnvelope> app_settings_set(
    state::AppState& state, project_store::settings::AppSettings settings);
std::expected<project_store::settings::ProjectSettings, domain::ErrorEnvelope> project_settings_get(
    state::AppState& state);
std::expected<project_store::settings::ProjectSettings, domain::ErrorEnvelope> project_settings_set(
    state::AppState& state, project_store::settings::ProjectSettings settings);

}  // namespace kestrova::desktop::commands::settings
