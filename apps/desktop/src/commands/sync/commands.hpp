#pragma once
// The sync module's command groups; register_sync_commands (areas.hpp) adds every one.

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::sync {

void register_job_commands(CommandTable& table);
void register_probe_commands(CommandTable& table);
void register_mirror_commands(CommandTable& table);
void register_pull_commands(CommandTable& table);
void register_status_commands(CommandTable& table);
void register_refresh_commands(CommandTable& table);
void register_push_commands(CommandTable& table);
void register_mode_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::sync
