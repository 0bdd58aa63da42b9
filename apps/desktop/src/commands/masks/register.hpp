#pragma once
// The masks area's command groups; masks/register.cpp adds them to the table.

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::masks {

void register_outline_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::masks
