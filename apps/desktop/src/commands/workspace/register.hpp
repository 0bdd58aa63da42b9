#pragma once
// The workspace area's command groups; workspace/register.cpp adds them to the table.

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::workspace {

void register_undo_commands(CommandTable& table);
void register_commit_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::workspace
