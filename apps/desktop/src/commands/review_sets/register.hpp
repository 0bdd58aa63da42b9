#pragma once
// The review sets area's command groups; review_sets/register.cpp adds them to the table.

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::review_sets {

void register_set_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::review_sets
