// The project commands: open, close, detect, initialise, repair and import, and the job cancel.

#include <sys/stat.h>

#include <exception>

#include <fmt/format.h>

#include "commands/project/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/lanes.hpp"
#include "commands/project/close.hpp"
#include "commands/project/import_into_open.hpp"
#include "commands/project/import_job.hpp"
#include "commands/project/open.hpp"
#include "commands/project/summary.hpp"
#include "commands/project/jobs.hpp"
#include "kestrova/project_store/discovery.hpp"

namespace kestrova::desktop::commands {
namespace {

namespace pj = project;

// These strings are the names the handlers are entered under in the table below, so changing one
// cuts off whoever calls it by the old name.
inline constexpr std::string_view kOpen = "project_open";
inline constexpr std::string_view kOpenStart = "project_open_start";
inline constexpr std::string_view kClose = "project_close";
inline constexpr std::string_view kDetectImport = "project_detect_import";
inline constexpr std::string_view kInitialize = "project_initialize";
inline constexpr std::string_view kRepair = "project_repair";
inline constexpr std::string_view kImportStart = "project_import_start";
inline constexpr std::string_view kImportIntoOpen = "project_import_into_open";
inline constexpr std::string_view kDetectFailedCode = "project.detect_failed";

// Answered in call order on a lane of its own: the window's thread never waits for the folder.
// Nothing cancels it but the end of the process.
Outcome project_open(Invocation& in) {
  const auto dropped = domain::ErrorEnvelope::make(std::string(pj::kOpenFailed), std::string(pj::kOpenDroppedMessage));
  // State and path are read now, while the call is at hand, but their errors are returned inside
  // the work. A refused open is therefore answered in its turn on the lane, behind the opens sent
  // before it.
  return answer_on(project_open_lane(), in, dropped, true,
                   [state = in.state(), path = in.args().required<std::string>("path")](LaneSpan& span) -> Outcome {
                     if (!state) return state.error();
                     if (!path) return path.error();
                     span.enter();
                     // The reference stays valid for the whole open, since the lambda holds the
                     // shared pointer it comes from. The callback loads the ending flag afresh
                     // each time it is asked, so an open under way can notice that the process is
                     // ending.
                     state::AppState& s = **state;
                     auto result = pj::project_open_from(*path, s, [&s] { return s.ending.load(); });
                     if (!result) return std::move(result.error());
                     return pj::to_json(*result);
                   });
}

// Checks its input and leaves the open to a job, unlike project_open, whose answer is the opened
// project itself. The state is tested first, so when both are wrong its error is the one answered.
Outcome project_open_start(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto path = in.args().required<std::string>("path");
  if (!path) return path.error();
  // Opened once the state and the path have passed, as the lane's work does with span.enter(); a
  // refused call returns without it.
  auto span = in.span();
  return pj::start_open_job(in.app_ptr(), *state, std::move(*path));
}

Outcome project_close(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  // The flag has to be given by the caller: without it the call is refused here, before the
  // project is touched, so no default decides over uncommitted edits.
  auto discard = in.args().required<bool>("discardEdits");
  if (!discard) return discard.error();
  auto span = in.span();
  if (auto closed = pj::close_project(**state, *discard); !closed) return std::move(closed.error());
  return Json(nullptr);
}

// Works from the folder alone and takes no state, so it does not matter whether a project is open.
Outcome project_detect_import(Invocation& in) {
  auto path = in.args().required<std::string>("path");
  if (!path) return path.error();
  auto span = in.span();
  // An exception from the detection, or from building its JSON, becomes an error envelope here
  // instead of leaving the handler.
  try {
    struct stat st{};
    // stat follows symbolic links, so a link to a directory passes. A missing path, a path that
    // cannot be reached and a plain file all end in the same invalid-path error.
    if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return domain::ErrorEnvelope::make(std::string(pj::kInvalidPath),
                                       fmt::format(fmt::runtime(pj::kInvalidPathMessage), *path));
    return pj::to_json(project_store::discovery::detect_layouts(*path));
  } catch (const std::exception& e) {
    return domain::ErrorEnvelope::make(std::string(kDetectFailedCode), e.what());
  }
}

// The shared body of initialise and repair, which differ only in the mode handed to import_now.
// The import runs within the call, so the answer is its finished summary and not a job id.
Outcome import_sync(Invocation& in, pj::ProjectImportMode mode) {
  auto state = in.state();
  if (!state) return state.error();
  auto request = in.args().required<pj::InitializeProjectRequest>("request");
  if (!request) return request.error();
  auto span = in.span();
  auto summary = pj::import_now(std::move(*request), **state, mode);
  if (!summary) return std::move(summary.error());
  return summary->to_json();
}

Outcome project_initialize(Invocation& in) { return import_sync(in, pj::ProjectImportMode::Initialize); }
Outcome project_repair(Invocation& in) { return import_sync(in, pj::ProjectImportMode::Repair); }

Outcome project_import_start(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto mode = in.args().required<pj::ProjectImportMode>("mode");
  if (!mode) return mode.error();
  // Mode and request are both parsed before the job is started, so a malformed one is answered
  // directly and leaves no job behind.
  auto request = in.args().required<pj::InitializeProjectRequest>("request");
  if (!request) return request.error();
  auto span = in.span();
  return pj::start_import_job(in.app_ptr(), *state, *mode, std::move(*request));
}

// Imports within the call, yet is registered like a job so that it can be cancelled and can report
// progress. The outcome is the answer of the call itself, which is why no job id is returned.
Outcome project_import_into_open(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto request = in.args().required<pj::ImportIntoOpenRequest>("request");
  if (!request) return request.error();
  // The caller chooses the id, because the answer comes only when the import is over: a cancel
  // sent meanwhile needs an id known beforehand.
  auto job_id = in.args().required<std::string>("jobId");
  if (!job_id) return job_id.error();
  auto span = in.span();
  // The refusals for a bad state or argument all lie above this line, so none of them leaves a
  // registration behind. The cancel flag obtained here is the one the import is given.
  auto registration = (*state)->project_jobs.enter_job(*job_id);
  pj::ImportProgress progress(in.app_ptr(), *job_id);
  // Both the outcome and a caught exception are stored here instead of being returned from within
  // the try, so that the registration is removed before either is answered.
  Outcome answer = Json(nullptr);
  try {
    auto outcome = pj::import_into_open(
        std::move(*request), **state,
        [&](std::string_view phase, std::uint64_t done, std::uint64_t total) { progress(phase, done, total); },
        registration.cancel);
    // Both arms are wrapped as Outcome to give the conditional a single type; an error envelope is
    // as much an answer here as the JSON.
    answer = outcome ? Outcome(outcome->to_json()) : Outcome(std::move(outcome.error()));
  } catch (const std::exception& e) {
    answer = domain::ErrorEnvelope::make(std::string(pj::kImportFailed), e.what());
  }
  (*state)->project_jobs.remove(*job_id);
  return answer;
}

}  // namespace

namespace project {

void register_open_and_import_commands(CommandTable& table) {
  // Opening, initialising and repairing read whole datasets: off the UI thread, though the
  // page never calls them.
  table.add(CommandEntry{kOpen, Kind::Sync, SpanFields::with({{"path", "path"}}), &project_open});
  // Each pair gives the argument's name as the caller sends it, then the field's name in the span,
  // as "discardEdits" and "discard_edits" show below.
  table.add(CommandEntry{kOpenStart, Kind::JobStart, SpanFields::with({{"path", "path"}}), &project_open_start});
  table.add(CommandEntry{kClose, Kind::Sync, SpanFields::with({{"discardEdits", "discard_edits"}}), &project_close});
  table.add(CommandEntry{kDetectImport, Kind::Async, SpanFields::with({{"path", "path"}}), &project_detect_import});
  table.add(CommandEntry{kInitialize, Kind::Async, SpanFields::plain(), &project_initialize});
  table.add(CommandEntry{kRepair, Kind::Async, SpanFields::plain(), &project_repair});
  table.add(CommandEntry{kImportStart, Kind::JobStart, SpanFields::with({{"mode", "mode"}, {"request", "request"}}),
                         &project_import_start});
  // Not a JobStart like the entry above, although it takes a job id: the handler does the import
  // itself and answers with its outcome.
  table.add(CommandEntry{kImportIntoOpen, Kind::AsyncLong, SpanFields::with({{"jobId", "job_id"}}),
                         &project_import_into_open});
  project_jobs::register_commands(table);
}

}  // namespace project

}  // namespace kestrova::desktop::commands
