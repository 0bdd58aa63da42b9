#pragma once
// The setup step: per-user folders, logging, the caches and the scheduler, and the one
// application state. Shared by the window (which then decorates its main window) and the
// headless runner.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "assets/asset_registry.hpp"
#include "kestrova/platform/user_dirs.hpp"
#include "logging/logging.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::run {

inline constexpr std::string_view kTarget = "desktop::run";
inline constexpr std::string_view kShellStarted = "Kestrova desktop shell started";
inline constexpr std::string_view kIdentityFallback =
    "could not read or create identity.json; continuing with a session-only identity";
inline constexpr std::string_view kIdentityReady = "user identity ready";
inline constexpr std::string_view kLogFallback = "kestrova-logs";
inline constexpr std::string_view kAppDataFallback = "kestrova-appdata";

struct SetupInputs {
  // The registry the process entry made; the scheme handler holds the same one.
  std::shared_ptr<assets::AssetRegistry> assets;
  // The window layer's per-user folders; either may be unnamed.
  platform::user_dirs::UserDirs dirs;
  platform::user_dirs::EnvLookup env = platform::user_dirs::process_env();
  logging::InitOptions log_options;
};

struct SetupResult {
  std::shared_ptr<state::AppState> state;
  logging::WriterGuard log_guard;  // keep for the life of the process
  std::filesystem::path log_dir;
};

// Steps 1–10 of start-up and the closing log line is the caller's. The error is fatal: start-up
// stops with it.
std::expected<SetupResult, std::string> setup_state(SetupInputs inputs);

std::filesystem::path log_folder(const platform::user_dirs::UserDirs& dirs,
                                 const platform::user_dirs::EnvLookup& env);
std::filesystem::path app_data_folder(const platform::user_dirs::UserDirs& dirs,
                                      const platform::user_dirs::EnvLookup& env);

}  // namespace kestrova::desktop::run
