#pragma once
// The validation and report commands that answer from stored findings or change the project:
// the last findings, a safe fix, and the report files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/args.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/editing/apply.hpp"
#include "kestrova/validator/finding.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::validation {

using validator::RegenerateBoxFromPolygon;
using validator::SafeFix;

inline constexpr std::string_view kLastFindingsCommand = "validation_last_findings";
inline constexpr std::string_view kApplyFixCommand = "validation_apply_fix";
inline constexpr std::string_view kReportsGenerateCommand = "reports_generate";
inline constexpr std::string_view kNoProjectCode = "validation.no_project_open";
inline constexpr std::string_view kReportsNoProjectCode = "reports.no_project_open";
inline constexpr std::string_view kNoProjectMessage = "no project is open";
inline constexpr std::string_view kRenderFailedCode = "reports.render_failed";
inline constexpr std::string_view kWriteFailedCode = "reports.write_failed";
// The answer of a lane call whose body ended without one (it threw).
inline constexpr std::string_view kCommandFailedCode = "validation.command_failed";
inline constexpr std::string_view kCommandFailedMessage = "the validation command stopped before it could answer";

enum class ReportFormat : std::uint8_t { Json, Csv, Html };

std::string_view format_text(ReportFormat format);
// root/.kestrova/reports/report.{json,csv,html}
std::filesystem::path report_path(const std::filesystem::path& root, ReportFormat format);

// {findings, ranAt} of the open project's stored scan, or null.
std::expected<Json, domain::ErrorEnvelope> last_findings(state::AppState& state);

// The fix as a "convertGeometry" to a box, applied as an ordinary edit.
std::expected<editing::ApplyResult, domain::ErrorEnvelope> apply_fix(state::AppState& state, const SafeFix& fix);

// The path of the report file written.
std::expected<std::string, domain::ErrorEnvelope> generate_report(state::AppState& state, ReportFormat format);

}  // namespace kestrova::desktop::commands::validation

namespace kestrova::platform::json {
template <>
struct Enum<desktop::commands::validation::ReportFormat> {
  using F = desktop::commands::validation::ReportFormat;
  static constexpr EnumText<F> values[] = {{F::Json, "json"}, {F::Csv, "csv"}, {F::Html, "html"}};
};
}  // namespace kestrova::platform::json

namespace kestrova::desktop::commands {
template <>
struct ArgParser<validation::SafeFix> {
  static std::expected<validation::SafeFix, std::string> parse(const Json& v);
};
template <>
struct ArgParser<validation::ReportFormat> {
  static std::expected<validation::ReportFormat, std::string> parse(const Json& v);
};
}  // namespace kestrova::desktop::commands
