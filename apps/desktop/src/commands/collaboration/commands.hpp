#pragma once
// The collaboration module's command groups, added by register_collaboration_commands.

#include <memory>

#include "state/app_state.hpp"

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::collaboration {

void register_lease_commands(CommandTable& table);
void register_presence_commands(CommandTable& table);

// Queues rewrite_own_presence behind the presence commands already called.
void queue_presence_rewrite(const std::shared_ptr<state::AppState>& state);

}  // namespace kestrova::desktop::commands::collaboration
