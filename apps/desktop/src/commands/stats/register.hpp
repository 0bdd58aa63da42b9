#pragma once
// The stats area's command groups; stats/register.cpp adds them to the table.

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::stats {

void register_stats_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::stats
