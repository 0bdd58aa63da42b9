#pragma once
// Initialising or repairing a project from a chosen source layout: the job that reports its
// phases and honours a cancel until it starts writing, and the synchronous form.

#include <expected>
#include <memory>

#include "commands/args.hpp"
#include "commands/call.hpp"
#include "commands/project/commit.hpp"
#include "commands/project/initialize_request.hpp"
#include "kestrova/platform/json_record.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::project {

inline constexpr std::string_view kPhaseEnumerate = "enumerate";
inline constexpr std::string_view kPhaseImport = "import";
inline constexpr std::string_view kPhaseMaterialize = "materialize";

// Answers the job id at once; the job sends "progress" events, then "cancelled", "failed" or
// "indexReady" and "importCompleted".
Outcome start_import_job(const std::shared_ptr<run::AppHandle>& app, const std::shared_ptr<state::AppState>& state,
                         ProjectImportMode mode, InitializeProjectRequest request);

// Prepares and commits on the calling thread, without events.
std::expected<ProjectSummary, domain::ErrorEnvelope> import_now(InitializeProjectRequest request, state::AppState& state,
                                                              ProjectImportMode mode);

}  // namespace kestrova::desktop::commands::project

namespace kestrova::platform::json {
template <>
struct Enum<desktop::commands::project::ProjectImportMode> {
  using E = desktop::commands::project::ProjectImportMode;
  static constexpr EnumText<E> values[] = {{E::Initialize, "initialize"}, {E::Repair, "repair"}};
};
}  // namespace kestrova::platform::json

namespace kestrova::desktop::commands {
template <>
struct ArgParser<project::ProjectImportMode> {
  static std::expected<project::ProjectImportMode, std::string> parse(const Json& v);
};
}  // namespace kestrova::desktop::commands
