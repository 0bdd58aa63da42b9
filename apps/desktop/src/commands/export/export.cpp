// The export commands the dialog calls while the user composes an export: the preflight and
// the destination check; and the registration of every export command.

#include "commands/areas.hpp"
#include "commands/dispatcher.hpp"
#include "commands/export/export_history.hpp"
#include "commands/export/export_jobs.hpp"
#include "export/destination.hpp"
#include "export/preflight.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::desktop::commands {

// Gives the parsers below one error form: the reader's error becomes its text, and a good value is
// moved out instead of copied.
template <class T>
std::expected<T, std::string> read_record(const Json& v) {
  auto read = platform::json::from_value<T>(v);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

template <>
struct ArgParser<export_::ExportFilter> {
  static auto parse(const Json& v) { return read_record<export_::ExportFilter>(v); }
};
template <>
struct ArgParser<export_::SplitPlanRequest> {
  static auto parse(const Json& v) { return read_record<export_::SplitPlanRequest>(v); }
};
template <>
struct ArgParser<export_::PoseBoxSettings> {
  static std::expected<export_::PoseBoxSettings, std::string> parse(const Json& v) {
    // A value such as a list is refused here with a message naming the expected struct, before the
    // record reader sees it.
    if (!v.is_object()) return std::unexpected(expected_found("struct PoseBoxSettings", v));
    return read_record<export_::PoseBoxSettings>(v);
  }
};
template <>
struct ArgParser<export_::ExportDestination> {
  static std::expected<export_::ExportDestination, std::string> parse(const Json& v) {
    // The destination is tagged from inside its object, so anything but an object cannot carry the
    // tag and is refused first.
    if (!v.is_object()) return std::unexpected(expected_found("internally tagged enum ExportDestination", v));
    return read_record<export_::ExportDestination>(v);
  }
};

namespace export_commands {
namespace {

constexpr std::string_view kPreflight = "export_preflight";
constexpr std::string_view kCheckDestination = "export_check_destination";

// Reads and checks every argument before the project is touched; the first failure is the answer,
// so later arguments are not looked at. The request id travels inside the request, and the called
// function decides from it whether a newer check has taken over.
Outcome handle_preflight(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  const Args args = in.args();
  auto format = args.required<std::string>("format");
  if (!format) return format.error();
  auto filter = args.required<export_::ExportFilter>("filter");
  if (!filter) return filter.error();
  auto split_plan = args.optional<export_::SplitPlanRequest>("splitPlan");
  if (!split_plan) return split_plan.error();
  auto pose_box = args.optional<export_::PoseBoxSettings>("poseBox");
  if (!pose_box) return pose_box.error();
  auto request_id = args.optional<std::uint64_t>("requestId");
  if (!request_id) return request_id.error();
  // Entered only once all arguments are good, and kept alive by this local until the result has
  // been converted.
  auto span = in.span();
  auto result = export_::preflight_unless_superseded(
      **state, export_::PreflightRequest{std::move(*format), std::move(*filter), std::move(*split_plan),
                                         std::move(*pose_box), *request_id});
  // The error is moved into the answer, which ends the call with the envelope the preflight
  // produced.
  if (!result) return std::move(result.error());
  return platform::json::to_value(*result);
}

Outcome handle_check_destination(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto destination = in.args().required<export_::ExportDestination>("destination");
  if (!destination) return destination.error();
  // Declared outside the block because only this copy may be used after the lock is gone; the
  // project can be closed or replaced while the destination is being checked.
  std::filesystem::path root;
  {
    auto slot = (*state)->open_project.lock_recover();
    if (!slot->has_value())
      return error::CommandError::make(std::string(export_::kNoProjectCode), std::string(export_::kNoProjectMessage));
    root = (*slot)->root;
  }
  return platform::json::to_value(export_::check_destination(root, *destination));
}

}  // namespace
}  // namespace export_commands

// Fills the table with the two commands above and then lets the job and history areas add their
// own. Lookup is exact and case-sensitive, so the names must match what the page sends.
void register_export_commands(CommandTable& table) {
  // Each pair maps a payload key to its span field, for example splitPlan to split_plan; the
  // filter is not among them.
  table.add(CommandEntry{export_commands::kPreflight, Kind::Async,
                         SpanFields::with({{"format", "format"}, {"splitPlan", "split_plan"}, {"poseBox", "pose_box"},
                                           {"requestId", "request_id"}}),
                         &export_commands::handle_preflight});
  table.add(CommandEntry{export_commands::kCheckDestination, Kind::Async, SpanFields::none(),
                         &export_commands::handle_check_destination});
  export_jobs::register_commands(table);
  export_history::register_commands(table);
}

}  // namespace kestrova::desktop::commands
