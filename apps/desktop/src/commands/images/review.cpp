/*
 * Reads one image record and changes its workflow status or QC tags. Each handler checks its
 * arguments, gets the application state and calls a function that works without the dispatcher.
 * Both setters pass a small change function to one shared frame, which finds the record under the
 * open-project lock, applies the change, marks the project as changed, queues the index row and
 * then writes the change-log line. Reads go to the index when the project has one, so they first
 * wait for the queued rows; otherwise they copy the record from memory.
 */
#include "commands/images/review.hpp"

#include <functional>
#include <optional>
#include <utility>

#include "commands/images/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/images/bulk.hpp"
#include "commands/images/listing.hpp"
#include "commands/images/refresh.hpp"
#include "kestrova/editing/audit.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/events.hpp"

namespace kestrova::desktop::commands {

// Lets the handlers ask for this type with required(). The specialization has to stand before the
// first handler that uses it, because a template must be specialized before the use that would
// instantiate it.
template <>
struct ArgParser<domain::WorkflowStatus> {
  static std::expected<domain::WorkflowStatus, std::string> parse(const Json& v) {
    return images::json_arg<domain::WorkflowStatus>(v);
  }
};
template <>
struct ArgParser<std::vector<domain::QcTag>> {
  static std::expected<std::vector<domain::QcTag>, std::string> parse(const Json& v) {
    return images::json_arg<std::vector<domain::QcTag>>(v);
  }
};

}  // namespace kestrova::desktop::commands

namespace kestrova::desktop::commands::images {
namespace {

namespace kinds = project_store::events::kinds;
using domain::ErrorEnvelope;
using project_store::index::ProjectIndex;

ErrorEnvelope make_error(std::string_view code, std::string message) {
  return ErrorEnvelope::make(std::string(code), std::move(message));
}
ErrorEnvelope no_project() { return make_error(kNoProjectOpenCode, std::string(kNoProjectOpenMessage)); }
ErrorEnvelope not_found() { return make_error(kNotFoundCode, std::string(kNotFoundMessage)); }

// The change-log sides of one change.
struct Sides {
  // Both sides are JSON, so that one frame can log a status, a tag list or another field without
  // knowing its type.
  platform::json::Value before;
  platform::json::Value after;
};
// Changes the record under the lock; none when it stays as it was.
using ImageChange = std::function<std::expected<std::optional<Sides>, ErrorEnvelope>(domain::ImageRecord&)>;

// The frame of a single-image change: the record is changed and its snapshot taken under the
// lock, where the index row is queued; the change-log line is written after letting go.
std::expected<domain::ImageRecord, ErrorEnvelope> change_image(state::AppState& state, std::string_view image_id,
                                                              std::string_view kind, const ImageChange& change) {
  // The identity is copied and its lock let go within this statement, so it is not held while the
  // open-project lock is taken below.
  const project_store::identity::UserIdentity identity = state.identity.lock_recover().get();
  auto id = parse_image_id(image_id);
  if (!id) return std::unexpected(std::move(id.error()));

  // Filled under the lock and used after it: the log write needs the root, the record and both
  // sides when the project may already have been changed or closed by another thread.
  std::filesystem::path root;
  domain::ImageRecord answer;
  std::uint64_t base_revision = 0;
  Sides sides;
  {
    auto open = state.open_project.lock_recover();
    if (!*open) return std::unexpected(no_project());
    editing::OpenProject& project = **open;
    domain::ImageRecord* record = project.record(*id);
    if (record == nullptr) return std::unexpected(not_found());
    // Read before the change and the touch, so that the log line carries the revision the edit
    // started from as well as the one it led to.
    base_revision = record->revision;
    auto changed = change(*record);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // An empty result leaves early: the image is not touched, the project is not marked as
    // changed, and neither an index row nor a log line is written. A change function that returns
    // none must therefore have left the record alone.
    if (!*changed) return *record;
    sides = std::move(**changed);
    project.touch_image(*id);
    project.has_uncommitted_changes = true;
    // Copied after the touch, so that the answer and the log line show the record as the touch
    // left it.
    answer = *record;
    root = project.root;
    post_refresh(project.projection_snapshot(*id));
  }
  // Uses the copies only. The record pointer belongs to the open project and must not be followed
  // once the lock is gone.
  editing::audit::record_image_change(root, state.app_data_dir, identity, kind, answer.id, std::move(sides.before),
                             std::move(sides.after), base_revision, answer.revision);
  return answer;
}

Outcome record_answer(std::expected<domain::ImageRecord, ErrorEnvelope> record) {
  if (!record) return std::move(record.error());
  return platform::json::to_value(*record);
}

Outcome handle_get(Invocation& in) {
  auto image_id = in.args().required<std::string>("imageId");
  if (!image_id) return image_id.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  return record_answer(images_get(**state, *image_id));
}

// The arguments are checked before the state is fetched, and the first failure is the answer, so a
// bad status is refused without looking at the project.
Outcome handle_set_workflow_status(Invocation& in) {
  auto image_id = in.args().required<std::string>("imageId");
  if (!image_id) return image_id.error();
  auto status = in.args().required<domain::WorkflowStatus>("status");
  if (!status) return status.error();
  auto state = in.state();
  if (!state) return state.error();
  // Kept in a variable until the handler returns, so that the span covers the call below.
  auto span = in.span();
  return record_answer(images_set_workflow_status(**state, *image_id, *status));
}

Outcome handle_set_qc_tags(Invocation& in) {
  auto image_id = in.args().required<std::string>("imageId");
  if (!image_id) return image_id.error();
  auto tags = in.args().required<std::vector<domain::QcTag>>("tags");
  if (!tags) return tags.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  return record_answer(images_set_qc_tags(**state, *image_id, std::move(*tags)));
}

}  // namespace

std::expected<domain::ImageRecord, ErrorEnvelope> images_get(state::AppState& state, std::string_view image_id) {
  auto id = parse_image_id(image_id);
  if (!id) return std::unexpected(std::move(id.error()));
  std::filesystem::path db_path;
  {
    auto open = state.open_project.lock_recover();
    if (!*open) return std::unexpected(no_project());
    const editing::OpenProject& project = **open;
    // Without an index the record in memory is the answer. It is copied into the result while the
    // lock is still held.
    if (!project.index) {
      const domain::ImageRecord* record = project.record(*id);
      if (record == nullptr) return std::unexpected(not_found());
      return *record;
    }
    // Only the path is taken out, so that the query runs without holding up edits of the open
    // project.
    db_path = project.index->db_path;
  }
  side_writes::drain();  // the index rows of changes already answered
  auto row = ProjectIndex::get_image(db_path, *id);
  // A query that fails and a query that finds no row are different answers: the first carries the
  // index's own error text, the second is the usual "not found".
  if (!row) return std::unexpected(make_error(kIndexQueryFailedCode, row.error().to_string()));
  if (!*row) return std::unexpected(not_found());
  return std::move(**row);
}

std::expected<domain::ImageRecord, ErrorEnvelope> images_set_workflow_status(state::AppState& state,
                                                                            std::string_view image_id,
                                                                            domain::WorkflowStatus status) {
  return change_image(state, image_id, kinds::kWorkflowStatusUpdated,
                      [status](domain::ImageRecord& record) -> std::expected<std::optional<Sides>, ErrorEnvelope> {
                        const domain::WorkflowStatus previous = record.workflow_status;
                        const platform::time::Timestamp now = platform::time::now();
                        // The approval time marks the step into Approved. An image approved at
                        // 10:00 and set to Approved again at 11:00 keeps 10:00; moving it to
                        // another status clears the time, and approving it once more stamps the
                        // new moment.
                        if (status != domain::WorkflowStatus::Approved)
                          record.approved_at.reset();
                        else if (previous != domain::WorkflowStatus::Approved)
                          record.approved_at = now;
                        record.workflow_status = status;
                        // Also when the status stays the same.
                        return Sides{platform::json::to_value(previous), platform::json::to_value(status)};
                      });
}

std::expected<domain::ImageRecord, ErrorEnvelope> images_set_qc_tags(state::AppState& state, std::string_view image_id,
                                                                    std::vector<domain::QcTag> tags) {
  return change_image(state, image_id, kinds::kQcTagsUpdated,
                      [&tags](domain::ImageRecord& record) -> std::expected<std::optional<Sides>, ErrorEnvelope> {
                        // The list is cleaned before it is compared, so that input differing only
                        // in what the cleaning removes counts as no change. Moving out of the
                        // captured tags is fine because the frame calls this function at most
                        // once, before the setter returns. A refused list leaves the record
                        // untouched.
                        auto cleaned = domain::QcTag::normalized(std::move(tags));
                        if (!cleaned) return std::unexpected(make_error(kInvalidTagCode, cleaned.error().to_string()));
                        if (*cleaned == record.qc_tags) return std::nullopt;
                        // Both sides are built before the move below, which would leave nothing of
                        // the cleaned list to log.
                        Sides sides{platform::json::to_value(record.qc_tags), platform::json::to_value(*cleaned)};
                        record.qc_tags = std::move(*cleaned);
                        return sides;
                      });
}

}  // namespace kestrova::desktop::commands::images

namespace kestrova::desktop::commands {

namespace images {

void register_review_commands(CommandTable& table) {
  using namespace images;
  const auto image_span = SpanFields::with({{"imageId", "image_id"}});
  table.add(CommandEntry{kGet, Kind::Async, image_span, &handle_get});
  // This entry names the status in its span beside the image id; the tag entry names the id alone.
  table.add(CommandEntry{kSetWorkflowStatus, Kind::Async,
                         SpanFields::with({{"imageId", "image_id"}, {"status", "status"}}), &handle_set_workflow_status});
  table.add(CommandEntry{kSetQcTags, Kind::Async, image_span, &handle_set_qc_tags});
  table.add(CommandEntry{kBulkUpdate, Kind::Async, SpanFields::plain(), &handle_bulk_update});
  table.add(CommandEntry{kBulkRestore, Kind::Async, SpanFields::plain(), &handle_bulk_restore});
}

}  // namespace images

}  // namespace kestrova::desktop::commands
