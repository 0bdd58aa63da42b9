#pragma once
// The segmenter area's command groups; segmenter/register.cpp adds them to the table.

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::segmenter {

void register_model_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::segmenter
