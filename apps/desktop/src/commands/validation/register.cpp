/*
 * Forwards the command table to the validation group, which adds its own commands.
 */
#include "commands/areas.hpp"
#include "commands/validation/register.hpp"

namespace kestrova::desktop::commands {

void register_validation_commands(CommandTable& table) { validation::register_validation_group(table); }

}  // namespace kestrova::desktop::commands
