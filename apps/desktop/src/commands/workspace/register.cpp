/*
 * Adds the workspace area's command groups, undo first and then commit, to the command table.
 */
#include "commands/areas.hpp"
#include "commands/workspace/register.hpp"

namespace kestrova::desktop::commands {

void register_workspace_commands(CommandTable& table) {
  workspace::register_undo_commands(table);
  workspace::register_commit_commands(table);
}

}  // namespace kestrova::desktop::commands
