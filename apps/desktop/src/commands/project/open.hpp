#pragma once
// Opening a folder: a project (made the open project), a folder to set up or a project to repair
// (answered with the detected layouts), or a shared folder whose local copy should be offered.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "commands/project/summary.hpp"
#include "commands/project/jobs.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/editing/open_project.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::project {

using CancelCheck = std::function<bool()>;

// When the answer is "alreadyOpen" the project is the open project; otherwise the state is
// untouched. The cancel check is asked before the scan of a new folder, after the project file
// is read, and after the recent-projects entry is written.
std::expected<OpenProjectResult, domain::ErrorEnvelope> project_open_from(const std::string& path,
                                                                        state::AppState& state,
                                                                        const CancelCheck& cancelled);

// Loads a local copy's pending conflict records into the project (a project that is no local
// copy comes back unchanged) and writes the conflicted images into its index.
editing::OpenProject with_pending_conflicts(const state::AppState& state, editing::OpenProject project);

// The open job's final events after the open returned: a project that did open is reported as
// opened even when the job was cancelled meanwhile (it stays open); any other outcome of a
// cancelled job is "cancelled".
void finish_open_job(jobs::Report& job, std::expected<OpenProjectResult, domain::ErrorEnvelope> result);

// The open job: answers its id at once and reports through "project-job".
Outcome start_open_job(const std::shared_ptr<run::AppHandle>& app, const std::shared_ptr<state::AppState>& state,
                       std::string path);

}  // namespace kestrova::desktop::commands::project
