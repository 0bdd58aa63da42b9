/*
 * Passes the caller's command table on to the project area's command group.
 */
#include "commands/areas.hpp"
#include "commands/project/register.hpp"

namespace kestrova::desktop::commands {

void register_project_commands(CommandTable& table) {
  project::register_open_and_import_commands(table);
}

}  // namespace kestrova::desktop::commands
