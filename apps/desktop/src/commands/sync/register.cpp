/*
 * Fills the sync part of the command table by handing the same table to each sync command group in
 * turn; a group's commands enter through its call here.
 */
#include "commands/areas.hpp"
#include "commands/sync/commands.hpp"

namespace kestrova::desktop::commands {

void register_sync_commands(CommandTable& table) {
  sync::register_job_commands(table);
  sync::register_probe_commands(table);
  sync::register_mirror_commands(table);
  sync::register_pull_commands(table);
  sync::register_status_commands(table);
  sync::register_refresh_commands(table);
  sync::register_push_commands(table);
  sync::register_mode_commands(table);
}

}  // namespace kestrova::desktop::commands
