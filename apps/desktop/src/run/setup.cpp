#include "run/setup.hpp"

#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/project_store/settings.hpp"
#include "paths/fallback_dirs.hpp"

namespace kestrova::desktop::run {
namespace fs = std::filesystem;

fs::path log_folder(const platform::user_dirs::UserDirs& dirs, const platform::user_dirs::EnvLookup& env) {
  if (dirs.log_dir) return *dirs.log_dir;
  return platform::user_dirs::temp_dir(env) / std::string(kLogFallback);
}

fs::path app_data_folder(const platform::user_dirs::UserDirs& dirs, const platform::user_dirs::EnvLookup& env) {
  if (dirs.data_dir) return *dirs.data_dir;
  return platform::user_dirs::temp_dir(env) / std::string(kAppDataFallback);
}

std::expected<SetupResult, std::string> setup_state(SetupInputs inputs) {
  // 1–2. The log folder (not created here) and logging.
  fs::path log_dir = log_folder(inputs.dirs, inputs.env);
  if (!inputs.dirs.log_dir) log_dir = paths::secure_fallback_dir(log_dir);  // owner-only, never a planted link
  auto guard = logging::init(log_dir, std::move(inputs.log_options));
  if (!guard) return std::unexpected(guard.error());

  // 3. The app-data folder, created by the first component that writes into it.
  fs::path app_data = app_data_folder(inputs.dirs, inputs.env);
  if (!inputs.dirs.data_dir) app_data = paths::secure_fallback_dir(app_data);

  // 4. The identity, or one for this session only, never written.
  namespace id = project_store::identity;
  bool ephemeral = false;
  auto saved = id::ensure_user_identity(app_data);
  id::UserIdentity identity;
  if (saved) {
    identity = std::move(*saved);
  } else {
    platform::log::error(kTarget, kIdentityFallback, {{"error", saved.error().to_string()}});
    identity = id::UserIdentity::make_new();
    ephemeral = true;
  }
  // 5.
  platform::log::info(kTarget, kIdentityReady,
                      {{"user_id", identity.user_id.to_string()},
                       {"device_id", identity.device_id.to_string()},
                       {"ephemeral", ephemeral}});

  // 6. The asset cache, capped by the settings (their defaults when the file is missing or
  // unreadable); nothing else of the settings is kept.
  auto settings = project_store::settings::read_or_default<project_store::settings::AppSettings>(
      app_data / std::string(project_store::settings::kAppSettingsFileName));
  auto cache = std::make_shared<assets::AssetCache>(app_data / std::string(assets::kAssetCacheDirName),
                                                    assets::AssetCache::cap_bytes_for_mb(settings.thumbnail_cache_mb));

  // 7. The work scheduler and its workers.
  auto scheduler = scheduler::WorkScheduler::create();
  if (!scheduler) return std::unexpected(scheduler.error());

  // 8–10. The registries (empty) and the state itself.
  auto registry = inputs.assets ? inputs.assets : std::make_shared<assets::AssetRegistry>();
  auto state = std::make_shared<state::AppState>(std::move(identity), std::move(app_data), std::move(registry),
                                                 std::move(cache), std::move(*scheduler), ephemeral);
  return SetupResult{std::move(state), std::move(*guard), std::move(log_dir)};
}

}  // namespace kestrova::desktop::run
