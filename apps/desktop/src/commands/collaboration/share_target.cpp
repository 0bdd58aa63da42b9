#include "commands/collaboration/share_target.hpp"

#include "commands/sync/probe.hpp"

namespace kestrova::desktop::commands::collaboration {

std::optional<ShareTarget> share_target(state::AppState& state) {
  // The identity lock is let go before the open project's is taken.
  project_store::identity::UserIdentity identity = state.identity.lock_recover().get();
  std::filesystem::path root;
  {
    auto open = state.open_project.lock_recover();
    if (!*open) return std::nullopt;
    root = (*open)->root;
  }
  return ShareTarget{std::move(root), std::move(identity), sync::probe_deadline(state.app_data_dir)};
}

}  // namespace kestrova::desktop::commands::collaboration
