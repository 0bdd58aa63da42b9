#pragma once
// The annotations area's command groups; annotations/register.cpp adds them to the table.

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::annotations {

void register_operation_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::annotations
