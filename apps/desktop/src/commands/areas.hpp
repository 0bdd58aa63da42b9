/*
 * Gives the code that builds the command table one header with the entry point of each area, so it
 * needs none of the areas' own headers.
 */
#pragma once
// One registration function per command area (commands/<area>/register.cpp);
// build_command_table() calls each.

namespace kestrova::desktop::commands {

// A declaration is enough here because the functions take the table by reference; a file that adds
// entries needs the full class.
class CommandTable;

void register_app_commands(CommandTable& table);
void register_classes_commands(CommandTable& table);
void register_workspace_commands(CommandTable& table);
void register_images_commands(CommandTable& table);
void register_project_commands(CommandTable& table);
void register_annotations_commands(CommandTable& table);
void register_masks_commands(CommandTable& table);
void register_review_sets_commands(CommandTable& table);
void register_stats_commands(CommandTable& table);
void register_collaboration_commands(CommandTable& table);
void register_validation_commands(CommandTable& table);
void register_sync_commands(CommandTable& table);
void register_export_commands(CommandTable& table);
void register_segmenter_commands(CommandTable& table);
void register_storage_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands
