#pragma once
// The classes area's command groups; classes/register.cpp adds them to the table.

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::classes {

void register_color_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::classes
