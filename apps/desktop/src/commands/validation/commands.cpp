/*
 * Runs the validation and report commands on the open project. Reading the last findings and
 * writing a report go through one lane, which keeps their answers in call order, while a fix is
 * applied directly as an edit under the open-project lock. Findings come from the stored scan, so
 * a report shows the last scan's results beside the project's current records. The handlers only
 * unpack arguments and state; the functions below them do the work and can be called without an
 * invocation.
 */
#include "commands/validation/commands.hpp"

#include "commands/validation/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/images/refresh.hpp"
#include "commands/lanes.hpp"
#include "commands/side_writes.hpp"
#include "commands/validation/validation_jobs.hpp"
#include "kestrova/editing/audit.hpp"
#include "kestrova/editing/operation.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/error.hpp"
#include "kestrova/reports/csv.hpp"
#include "kestrova/reports/html.hpp"
#include "kestrova/reports/report.hpp"
#include "kestrova/validator/scan/findings.hpp"

namespace kestrova::desktop::commands {

// Hands back the JSON reader's own text on failure, which becomes the argument error the handler
// returns.
std::expected<validation::SafeFix, std::string> ArgParser<validation::SafeFix>::parse(const Json& v) {
  auto fix = platform::json::from_value<validation::SafeFix>(v);
  if (!fix) return std::unexpected(fix.error().text());
  return std::move(*fix);
}

std::expected<validation::ReportFormat, std::string> ArgParser<validation::ReportFormat>::parse(const Json& v) {
  auto format = platform::json::from_value<validation::ReportFormat>(v);
  if (!format) return std::unexpected(format.error().text());
  return *format;
}

namespace validation {
namespace {

using validator::Finding;
using validator::scan::findings_path;
using validator::scan::read_stored_findings;
using validator::scan::StoredFindings;

domain::ErrorEnvelope fail(std::string_view code, std::string message) {
  return domain::ErrorEnvelope::make(std::string(code), std::move(message));
}

// Both branches move, so a large findings document is not copied on its way to the answer.
Outcome to_outcome(std::expected<Json, domain::ErrorEnvelope> r) {
  if (!r) return std::move(r.error());
  return std::move(*r);
}

Outcome lane_dropped() { return fail(kCommandFailedCode, std::string(kCommandFailedMessage)); }

Outcome handle_start(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  return validation_jobs::start(in.app_ptr(), *state);
}

// A findings file can be hundreds of MB: read and answered off the window's thread, in call
// order with the report command, refusals included.
Outcome handle_last_findings(Invocation& in) {
  // The state is looked up now but tested inside the body. A refusal therefore waits its turn in
  // the lane like a real answer and cannot overtake an earlier call.
  return answer_on(validation_lane(), in, lane_dropped(), true, [state = in.state()](LaneSpan& span) -> Outcome {
    if (!state) return state.error();
    span.enter();
    return to_outcome(last_findings(**state));
  });
}

// Arguments are checked before the state, so a malformed fix is reported even when the state is
// unavailable as well.
Outcome handle_apply_fix(Invocation& in) {
  auto fix = in.args().required<SafeFix>("fix");
  if (!fix) return fix.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  auto result = apply_fix(**state, *fix);
  if (!result) return std::move(result.error());
  return platform::json::to_value(*result);
}

Outcome handle_reports_generate(Invocation& in) {
  // The format is parsed here, while the invocation is at hand, and the parsed result travels into
  // the lane. A bad format is answered from there, in call order.
  return answer_on(validation_lane(), in, lane_dropped(), true,
                   [format = in.args().required<ReportFormat>("format"), state = in.state()](LaneSpan& span) -> Outcome {
                     if (!format) return format.error();
                     if (!state) return state.error();
                     span.enter();
                     auto path = generate_report(**state, *format);
                     if (!path) return std::move(path.error());
                     return Json(std::move(*path));
                   });
}

std::expected<std::string, std::string> render(const reports::ReportData& report, ReportFormat format) {
  switch (format) {
    case ReportFormat::Json:
      return reports::to_json_text(report);
    case ReportFormat::Csv:
      return reports::csv::to_csv(report);
    case ReportFormat::Html:
      return reports::html::to_html(report);
  }
  // Reached only by a value outside the enum, since each named format returns above.
  return std::unexpected(std::string("unknown report format"));
}

}  // namespace

// A value outside the enum falls back to "json" here, whereas render refuses it. generate_report
// renders first, so such a value never gets as far as a file name.
std::string_view format_text(ReportFormat format) {
  switch (format) {
    case ReportFormat::Json:
      return "json";
    case ReportFormat::Csv:
      return "csv";
    case ReportFormat::Html:
      return "html";
  }
  return "json";
}

// The report sits beside the findings file. Each format has its own name, such as report.csv, so
// writing one format leaves the other two in place.
std::filesystem::path report_path(const std::filesystem::path& root, ReportFormat format) {
  return findings_path(root).parent_path() / ("report." + std::string(format_text(format)));
}

std::expected<Json, domain::ErrorEnvelope> last_findings(state::AppState& state) {
  std::optional<StoredFindings> stored;
  {
    // The lock covers the file read, which ties the findings to the project open at that moment;
    // turning them into JSON happens after its release.
    auto open = state.open_project.lock_recover();
    if (!*open) return std::unexpected(fail(kNoProjectCode, std::string(kNoProjectMessage)));
    stored = read_stored_findings((*open)->root);
  }
  // No stored scan is a valid answer, null, and differs from a scan that found nothing, which
  // gives an object with its own ranAt.
  if (!stored) return Json(nullptr);
  Json out = Json::object();
  out["findings"] = validator::scan::findings_to_json(stored->findings);
  out["ranAt"] = platform::time::format_rfc3339(stored->ran_at);
  return out;
}

// Holds the open-project lock from the check to the return, so the edit, the copied undo step and
// the snapshot all describe the same state.
std::expected<editing::ApplyResult, domain::ErrorEnvelope> apply_fix(state::AppState& state, const SafeFix& fix) {
  auto open = state.open_project.lock_recover();
  if (!*open) return std::unexpected(fail(kNoProjectCode, std::string(kNoProjectMessage)));
  editing::OpenProject& project = **open;
  // Open project first, identity second.
  const project_store::identity::UserIdentity identity = state.identity.lock_recover().get();
  // std::get requires the fix to hold RegenerateBoxFromPolygon and throws otherwise. A further
  // kind of fix would need its own branch before this line.
  editing::AnnotationOperation operation{editing::operations::ConvertGeometry{
      std::get<RegenerateBoxFromPolygon>(fix).annotation_id, editing::ConversionTarget{editing::ConversionTarget::Box{}}}};
  auto result = editing::apply_operation(project, operation, identity.user_id);
  if (!result) return std::unexpected(std::move(result.error()));
  // The index rows and the change-log event follow like any edit's, in edit order; no lease is
  // asked for or taken.
  std::optional<editing::UndoEntry> step;
  // Copied rather than referenced, because the posted work may run after later edits have changed
  // the undo stack.
  if (!project.undo.empty()) step = project.undo.back();
  // The work captures values only, so it needs neither the lock nor the open project. The snapshot
  // uses the result's image id and is therefore taken before the result is moved out below.
  side_writes::post([root = project.root, identity, app_data = state.app_data_dir, step = std::move(step),
                     snapshot = project.projection_snapshot(result->image_id)] {
    if (step) editing::audit::record(root, identity, app_data, *step, false);
    images::refresh_projection(snapshot);
  });
  return std::move(*result);
}

// Works in two stages: gather the data under the lock, then render and write without it, so
// editing is not held up by formatting or disk writes.
std::expected<std::string, domain::ErrorEnvelope> generate_report(state::AppState& state, ReportFormat format) {
  std::optional<reports::ReportData> report;
  std::filesystem::path root;
  {
    // One state of the project: the findings and the data are read under one hold of the lock.
    auto open = state.open_project.lock_recover();
    if (!*open) return std::unexpected(fail(kReportsNoProjectCode, std::string(kNoProjectMessage)));
    const editing::OpenProject& project = **open;
    root = project.root;
    auto stored = read_stored_findings(root);
    std::vector<Finding> findings;
    // Without a stored scan the report is still made, with an empty list of findings.
    if (stored) findings = std::move(stored->findings);
    report = reports::compute_report(std::span<const domain::ImageRecord>(project.image_records),
                                     project.annotations_by_image,
                                     std::span<const domain::ClassDef>(project.project.classes), std::move(findings));
    // Moving the findings out leaves the optional engaged and its scan time intact, so this test
    // still tells whether a scan existed.
    if (stored) report->scanned_at = reports::format_scan_time(stored->ran_at);
  }
  // Rendering comes before the write, so a failure here leaves an earlier report file untouched.
  auto text = render(*report, format);
  if (!text) return std::unexpected(fail(kRenderFailedCode, std::move(text.error())));
  const auto target = report_path(root, format);
  // Replaces any earlier report of the same format; a failed write is returned as an error instead
  // of a path.
  auto written = project_store::atomic::write_replacing(target, *text, project_store::atomic::Durability::durable);
  if (!written) return std::unexpected(fail(kWriteFailedCode, written.error().to_string()));
  return project_store::error::display_path(target);
}

// The cancel command is registered with the same job kind as the start command's jobs, which is
// what links the two.
void register_validation_group(CommandTable& table) {
  table.add(CommandEntry{validation_jobs::kStartCommand, Kind::JobStart, SpanFields::plain(), &handle_start});
  jobs::register_cancel(table, validation_jobs::kKind);
  table.add(CommandEntry{kLastFindingsCommand, Kind::Sync, SpanFields::plain(), &handle_last_findings});
  table.add(CommandEntry{kApplyFixCommand, Kind::Sync, SpanFields::with({{"fix", "fix"}}), &handle_apply_fix});
  table.add(CommandEntry{kReportsGenerateCommand, Kind::Sync, SpanFields::with({{"format", "format"}}),
                         &handle_reports_generate});
}

}  // namespace validation
}  // namespace kestrova::desktop::commands
