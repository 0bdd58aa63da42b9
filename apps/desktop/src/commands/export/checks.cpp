/*
 * Turns the JSON arguments of a call into typed export requests, answers two commands from the
 * open project and adds both to the command table. The parsers come first because the handlers
 * read their arguments through them; a handler stops at the first argument that fails. The
 * preflight runs with the project locked, reading it through callbacks. Concurrent preflights
 * share the latest request id in the application state, which lets a newer call stop an older one.
 */
#include "commands/export/checks.hpp"

#include "commands/dispatcher.hpp"
#include "commands/export/errors.hpp"
#include "kestrova/export/destination.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::desktop::commands {

// Reduces the JSON reader's error to its text, because an argument parser reports failure as a
// plain string.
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
    // Checked before the record is read, so an array or a string is refused with the expected type
    // and what was found instead.
    if (!v.is_object()) return std::unexpected(expected_found("struct PoseBoxSettings", v));
    return read_record<export_::PoseBoxSettings>(v);
  }
};
template <>
struct ArgParser<export_::ExportDestination> {
  static std::expected<export_::ExportDestination, std::string> parse(const Json& v) {
    if (!v.is_object()) return std::unexpected(expected_found("internally tagged enum ExportDestination", v));
    return read_record<export_::ExportDestination>(v);
  }
};

namespace export_checks {
namespace {

using export_errors::kNoProjectCode;
using export_errors::kNoProjectMessage;

// The table keeps command names as views, so they must outlive it; string literals do.
constexpr std::string_view kPreflight = "export_preflight";
constexpr std::string_view kCheckDestination = "export_check_destination";

Outcome handle_preflight(Invocation& in) {
  // The order of these checks decides which refusal the page sees: a missing state wins over a bad
  // format, and a bad format over a bad filter.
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
  // Held until the handler returns, so it covers the preflight but not calls refused for their
  // arguments.
  auto span = in.span();
  auto result = preflight_unless_superseded(
      **state,
      export_::PreflightRequest{std::move(*format), std::move(*filter), std::move(*split_plan), std::move(*pose_box)},
      *request_id);
  if (!result) return std::move(result.error());
  return platform::json::to_value(*result);
}

Outcome handle_check_destination(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto destination = in.args().required<export_::ExportDestination>("destination");
  if (!destination) return destination.error();
  // The root is copied inside the block so that the lock is released before the destination,
  // possibly on a slow disk, is checked.
  std::filesystem::path root;
  {
    auto slot = (*state)->open_project.lock_recover();
    if (!slot->has_value()) return export_errors::refused(kNoProjectCode, kNoProjectMessage);
    root = (*slot)->root;
  }
  return platform::json::to_value(export_::check_destination(root, *destination));
}

}  // namespace

std::expected<export_::ExportPreflight, domain::ErrorEnvelope> preflight_unless_superseded(
    state::AppState& state, const export_::PreflightRequest& request, std::optional<std::uint64_t> request_id) {
  // Raises the shared id to this call's id and never lowers it. With 5 stored and id 7, the swap
  // writes 7; if another call stored 9 first, the failed swap reloads 9 and the loop ends. It must
  // run before the lock is taken, so that an older preflight still holding the project can notice
  // and stop.
  if (request_id) {
    std::uint64_t seen = state.latest_preflight_request_id.load();
    while (seen < *request_id && !state.latest_preflight_request_id.compare_exchange_weak(seen, *request_id)) {
    }
  }
  // Made before the lock and, as locals are destroyed in reverse order, ended after its release,
  // so it spans the whole time the project is held.
  const state::LongHold::Scope hold(state.open_project_long_hold);
  auto slot = state.open_project.lock_recover();
  if (!slot->has_value())
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kNoProjectCode), std::string(kNoProjectMessage)));
  const editing::OpenProject& open = **slot;
  // The callbacks set below refer to the open project, so the snapshot is valid only while the
  // slot stays locked.
  export_::PreflightSnapshot snapshot;
  snapshot.records = open.image_records;
  snapshot.annotations = [&open](const domain::ImageId& id) { return open.annotations_of(id); };
  for (const auto& [id, list] : open.annotations_by_image) snapshot.annotation_count += list.size();
  // Null stands for an image without a stored hash; otherwise the pointer leads into the project's
  // own map.
  snapshot.content_hashes = [&open](const domain::ImageId& id) -> const std::string* {
    const auto it = open.content_hashes.find(id);
    return it == open.content_hashes.end() ? nullptr : &it->second;
  };
  snapshot.source_pose_rows = [&open](std::span<const domain::ImageRecord* const> images) {
    return open.source_pose_rows_for_images(images);
  };
  snapshot.classes = open.project.classes;
  snapshot.pose_schema = open.project.pose_schema;
  snapshot.source_format = open.project.source.format;
  // Without a labels path the folder is left as it was; an absolute path would replace the root,
  // by the rules of path joining.
  if (open.project.source.labels_path) snapshot.labels_dir = open.root / *open.project.source.labels_path;
  // A local copy's folder is named after its project id: it takes the shared folder's name.
  snapshot.name_root = open.remote_root.value_or(open.root);
  snapshot.workspace_revision = open.commit_count;
  snapshot.has_uncommitted_changes = open.has_uncommitted_changes;
  // The comparison is strict so that a call is not stopped by its own id: id 7 continues while the
  // latest is 7 and stops at 8. A call without an id is never superseded this way.
  const platform::work::Controls superseded{
      [&state, request_id] { return request_id && state.latest_preflight_request_id.load() > *request_id; }, {}};
  return export_::preflight(snapshot, request, superseded);
}

void register_commands(CommandTable& table) {
  // An asynchronous task, so that waiting for the project lock does not block the UI thread.
  table.add(CommandEntry{kPreflight, Kind::Async,
                         SpanFields::with({{"format", "format"}, {"splitPlan", "split_plan"}, {"poseBox", "pose_box"},
                                           {"requestId", "request_id"}}),
                         &handle_preflight});
  table.add(CommandEntry{kCheckDestination, Kind::Async, SpanFields::none(), &handle_check_destination});
}

}  // namespace export_checks
}  // namespace kestrova::desktop::commands
