/*
 * Assembles the full command table: one empty table is passed through the register function of
 * each area, which adds its own entries, and is returned by value. A new area needs its own call
 * here to be included.
 */
#include "commands/areas.hpp"
#include "commands/dispatcher.hpp"

namespace kestrova::desktop::commands {

CommandTable build_command_table() {
  CommandTable table;
  register_app_commands(table);
  register_classes_commands(table);
  register_workspace_commands(table);
  register_images_commands(table);
  register_project_commands(table);
  register_annotations_commands(table);
  register_masks_commands(table);
  register_review_sets_commands(table);
  register_stats_commands(table);
  register_collaboration_commands(table);
  register_validation_commands(table);
  register_sync_commands(table);
  register_export_commands(table);
  register_segmenter_commands(table);
  register_storage_commands(table);
  return table;
}

}  // namespace kestrova::desktop::commands
