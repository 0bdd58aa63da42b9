#pragma once
// The images area's command groups; images/register.cpp adds them to the table.

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::images {

void register_tile_commands(CommandTable& table);
void register_browsing_commands(CommandTable& table);
void register_review_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::images
