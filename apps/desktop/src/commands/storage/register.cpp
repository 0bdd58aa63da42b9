/*
 * Hands the command table on to the storage namespace's own registration function.
 */
#include "commands/areas.hpp"
#include "commands/storage/register.hpp"

namespace kestrova::desktop::commands {

void register_storage_commands(CommandTable& table) {
  storage::register_storage_commands(table);
}

}  // namespace kestrova::desktop::commands
