/*
 * Builds a registry and a cache, then hands the same two shared pointers to the application state,
 * so a test and the commands work on the same objects.
 */
#pragma once
// An application state with its own asset registry and asset cache, for the image commands.

#include <filesystem>
#include <memory>

#include "assets/asset_cache.hpp"
#include "assets/asset_registry.hpp"
#include "kestrova/project_store/identity.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::test {

struct AssetState {
  explicit AssetState(const std::filesystem::path& app_data)
      : registry(std::make_shared<assets::AssetRegistry>()),
        cache(std::make_shared<assets::AssetCache>(app_data / "asset-cache", 512ULL << 20)),
        state(std::make_shared<state::AppState>(project_store::identity::UserIdentity::make_new(), app_data, registry,
                                                cache, std::move(*scheduler::WorkScheduler::create()), false)) {}

  // Members are initialised in this order, so `state` must stay last: its constructor copies the
  // two pointers above.
  std::shared_ptr<assets::AssetRegistry> registry;
  std::shared_ptr<assets::AssetCache> cache;
  std::shared_ptr<state::AppState> state;
};

}  // namespace kestrova::desktop::test
