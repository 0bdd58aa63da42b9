/*
 * Fills the command table with the app area's commands by handing the same table to one
 * registration function after another.
 */
#include "commands/areas.hpp"
#include "commands/app/register.hpp"

namespace kestrova::desktop::commands {

void register_app_commands(CommandTable& table) {
  app::register_health_commands(table);
  app::register_settings_commands(table);
  app::register_recents_commands(table);
  app::register_dialog_commands(table);
  app::register_identity_commands(table);
  app::register_reset_commands(table);
}

}  // namespace kestrova::desktop::commands
