/*
 * Adds the audit, lease and presence groups to one table, where a repeated name would replace the
 * earlier entry.
 */
#include "commands/areas.hpp"
#include "commands/collaboration/commands.hpp"
#include "commands/collaboration/register.hpp"

namespace kestrova::desktop::commands {

void register_collaboration_commands(CommandTable& table) {
  collaboration::register_audit_commands(table);
  collaboration::register_lease_commands(table);
  collaboration::register_presence_commands(table);
}

}  // namespace kestrova::desktop::commands
