/*
 * Builds the application state that command tests run against, from a given folder, a newly
 * created scheduler and, if passed, a cache.
 */
#pragma once
// An application state over a scratch app-data folder, for the command tests.

#include <filesystem>
#include <memory>

#include "kestrova/project_store/identity.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::testing {

// The default identity is made anew on each call; pass the same one to two calls when both states
// must belong to one user.
inline std::shared_ptr<state::AppState> make_state(const std::filesystem::path& app_data,
                                                   std::shared_ptr<assets::AssetCache> cache = nullptr,
                                                   project_store::identity::UserIdentity identity =
                                                       project_store::identity::UserIdentity::make_new()) {
  auto scheduler = scheduler::WorkScheduler::create();
  return std::make_shared<state::AppState>(std::move(identity), app_data, nullptr, std::move(cache),
                                           std::move(*scheduler), false);
}

}  // namespace kestrova::desktop::testing
