#pragma once
// The storage area's command groups; storage/register.cpp adds them to the table.

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::storage {

void register_storage_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::storage
