#pragma once
// The validation area's command group; validation/register.cpp adds it to the table.

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::validation {

void register_validation_group(CommandTable& table);

}  // namespace kestrova::desktop::commands::validation
