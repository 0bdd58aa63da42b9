/*
 * Passes the table on to the stats namespace's function of the same name.
 */
#include "commands/areas.hpp"
#include "commands/stats/register.hpp"

namespace kestrova::desktop::commands {

void register_stats_commands(CommandTable& table) {
  stats::register_stats_commands(table);
}

}  // namespace kestrova::desktop::commands
