#pragma once
// The collaboration area's command groups; collaboration/register.cpp adds them to the table.

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::collaboration {

void register_audit_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::collaboration
