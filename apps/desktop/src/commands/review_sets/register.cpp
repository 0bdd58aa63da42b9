/*
 * Hands the command table on to the review sets area's set commands.
 */
#include "commands/areas.hpp"
#include "commands/review_sets/register.hpp"

namespace kestrova::desktop::commands {

void register_review_sets_commands(CommandTable& table) {
  review_sets::register_set_commands(table);
}

}  // namespace kestrova::desktop::commands
