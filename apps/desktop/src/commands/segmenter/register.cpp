/*
 * Adds the segmenter area's commands to the table through its model command group.
 */
#include "commands/areas.hpp"
#include "commands/segmenter/register.hpp"

namespace kestrova::desktop::commands {

void register_segmenter_commands(CommandTable& table) {
  segmenter::register_model_commands(table);
}

}  // namespace kestrova::desktop::commands
