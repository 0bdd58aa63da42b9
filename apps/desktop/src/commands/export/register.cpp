/*
 * Puts the export area's three groups of commands (checks, job, history) into the one command
 * table the caller passes in.
 */
#include "commands/areas.hpp"
#include "commands/export/checks.hpp"
#include "commands/export/export_history.hpp"
#include "commands/export/export_jobs.hpp"

namespace kestrova::desktop::commands {

void register_export_commands(CommandTable& table) {
  export_checks::register_commands(table);
  export_jobs::register_commands(table);
  export_history::register_commands(table);
}

}  // namespace kestrova::desktop::commands
