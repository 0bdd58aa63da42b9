/*
 * Forwards the area's registration to its single command group, using the caller's table.
 */
#include "commands/areas.hpp"
#include "commands/annotations/register.hpp"

namespace kestrova::desktop::commands {

void register_annotations_commands(CommandTable& table) {
  annotations::register_operation_commands(table);
}

}  // namespace kestrova::desktop::commands
