#pragma once
// The app area's command groups; app/register.cpp adds them to the table.

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::app {

void register_health_commands(CommandTable& table);
void register_settings_commands(CommandTable& table);
void register_recents_commands(CommandTable& table);
void register_dialog_commands(CommandTable& table);
void register_identity_commands(CommandTable& table);
void register_reset_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::app
