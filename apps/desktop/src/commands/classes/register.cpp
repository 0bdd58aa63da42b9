/*
 * Passes the command table on to the classes area's colour group.
 */
#include "commands/areas.hpp"
#include "commands/classes/register.hpp"

namespace kestrova::desktop::commands {

void register_classes_commands(CommandTable& table) {
  classes::register_color_commands(table);
}

}  // namespace kestrova::desktop::commands
