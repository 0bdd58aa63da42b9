// The project commands: open, close, detect, initialise, repair and import, and the job cancel.

#include <sys/stat.h>

#include <exception>

#include <fmt/format.h>

#include "commands/areas.hpp"
#include "commands/dispatcher.hpp"
#include "commands/project/close.hpp"
#include "commands/project/open.hpp"
#include "commands/project_jobs.hpp"
#include "kestrova/project_store/discovery.hpp"

namespace kestrova::desktop::commands {
namespace {

namespace pj = project;

inline constexpr std::string_view kOpen = "project_open";
inline constexpr std::string_view kOpenStart = "project_open_start";
inline constexpr std::string_view kClose = "project_close";
inline constexpr std::string_view kDetectImport = "project_detect_import";
inline constexpr std::string_view kDetectFailedCode = "project.detect_failed";

Outcome project_open(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto path = in.args().required<std::string>("path");
  if (!path) return path.error();
  auto span = in.span();
  auto result = pj::project_open_from(*path, **state, [] { return false; });
  if (!result) return std::move(result.error());
  return pj::to_json(*result);
}

Outcome project_open_start(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto path = in.args().required<std::string>("path");
  if (!path) return path.error();
  auto span = in.span();
  return pj::start_open_job(in.app_ptr(), *state, std::move(*path));
}

Outcome project_close(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto discard = in.args().required<bool>("discardEdits");
  if (!discard) return discard.error();
  auto span = in.span();
  if (auto closed = pj::close_project(**state, *discard); !closed) return std::move(closed.error());
  return Json(nullptr);
}

Outcome project_detect_import(Invocation& in) {
  auto path = in.args().required<std::string>("path");
  if (!path) return path.error();
  auto span = in.span();
  try {
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return error::CommandError::make(std::string(pj::kInvalidPathCode),
                                       fmt::format(fmt::runtime(pj::kInvalidPathMessage), *path));
    return project_store::discovery::to_json(project_store::discovery::scan_directory(*path));
  } catch (const std::exception& e) {
    return error::CommandError::make(std::string(kDetectFailedCode), e.what());
  }
}

}  // namespace

void register_project_commands(CommandTable& table) {
  table.add(CommandEntry{kOpen, Kind::Sync, SpanFields::with({{"path", "path"}}), &project_open});
  table.add(CommandEntry{kOpenStart, Kind::JobStart, SpanFields::with({{"path", "path"}}), &project_open_start});
  table.add(CommandEntry{kClose, Kind::Sync, SpanFields::with({{"discardEdits", "discard_edits"}}), &project_close});
  table.add(CommandEntry{kDetectImport, Kind::Async, SpanFields::with({{"path", "path"}}), &project_detect_import});
  project_jobs::register_commands(table);
}

}  // namespace kestrova::desktop::commands
