/*
 * Hands the table to the masks area's one group, the outline commands.
 */
#include "commands/areas.hpp"
#include "commands/masks/register.hpp"

namespace kestrova::desktop::commands {

void register_masks_commands(CommandTable& table) {
  masks::register_outline_commands(table);
}

}  // namespace kestrova::desktop::commands
