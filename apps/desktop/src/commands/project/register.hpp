#pragma once
// The project area's command groups; project/register.cpp adds them to the table.

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::project {

void register_open_and_import_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::project
