#pragma once
// What opening reads of the folder itself, which may lie on a share that stops answering: each
// part runs on a share thread (share_wait) that owns its inputs and touches no application
// state, so that one left behind by its deadline harms nothing.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "commands/project/summary.hpp"
#include "commands/share_wait.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::desktop::commands::project {

// A project whose records were read, with the summary it opens with.
struct ProjectRead {
  project_store::project::ProjectFile project;
  project_store::workspace::GroupedCorpus records;
  std::optional<editing::ImageMaps> maps;
  std::optional<project_store::mirror::MirrorLink> link;  // the local copy the folder is
  ProjectSummary summary;
};

// The answer already (a local copy to offer, a folder to set up or to repair), or a project to
// open.
using FolderRead = std::variant<OpenProjectResult, ProjectRead>;

// The open up to its summary: the local copy to offer, the folder and its project file, the
// workspace records (through the corpus cache folder unless the folder is a local copy), the
// approval times, the faster path. Once `stop` is set it ends with "project.cancelled" where the
// open asks its cancel check: before the scan of a new folder and after the project file.
std::expected<FolderRead, domain::ErrorEnvelope> read_folder(const std::string& path,
                                                            const std::filesystem::path& app_data_dir,
                                                            const share_wait::Stop& stop);

// What the open reads of the folder after the recent-projects entry: the review sets (none when
// unreadable) and the committed generation the local index is built from.
struct FolderExtras {
  project_store::review_sets::ReviewSets review_sets = project_store::review_sets::ReviewSets::empty();
  std::expected<std::string, domain::ErrorEnvelope> generation;
};
FolderExtras read_folder_extras(const std::filesystem::path& root);

}  // namespace kestrova::desktop::commands::project
