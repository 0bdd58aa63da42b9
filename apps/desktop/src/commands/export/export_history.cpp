/*
 * Lists, trims and clears the export history of the open project through a shared lane. Each
 * handler captures its state and arguments, then queues its work; there, the dataset root is
 * looked up and a change function is applied to the history. That function returns the history to
 * write, or none when nothing has to change. Either way the page is answered with the resulting
 * history, unless a step fails.
 */
#include "commands/export/export_history.hpp"

#include "commands/dispatcher.hpp"
#include "commands/export/errors.hpp"
#include "commands/lanes.hpp"
#include "kestrova/export/history.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::desktop::commands::export_history {
namespace {

using domain::ErrorEnvelope;
using export_errors::refused;
using export_::ExportHistory;

constexpr std::string_view kLaneFailedCode = "exports.command_failed";
constexpr std::string_view kLaneFailedMessage = "the export history command stopped before it could answer";

Outcome answer(const export_::HistoryOutcome& outcome) {
  // A failed write takes precedence, so the page is not shown a history that did not reach the
  // file.
  if (outcome.write_error) return write_failed(*outcome.write_error);
  return platform::json::to_value(outcome.history);
}

// `change` gives the history to write, or none to leave the file alone.
Outcome changed(state::AppState& state, const export_::HistoryChange& change) {
  // Looked up when the task runs, not when the call arrives, so a task that waited works on the
  // project open by then.
  auto root = dataset_root(state);
  if (!root) return std::move(root.error());
  return answer(export_::change_history(*root, change));
}

template <class Work>
Outcome in_order(Invocation& in, bool traced, Work work) {
  // The refusal is the prepared answer for work that stops before giving its own.
  return answer_on(export_history_lane(), in, refused(kLaneFailedCode, kLaneFailedMessage), traced, std::move(work));
}

Outcome handle_history_list(Invocation& in) {
  // State is captured by value because the invocation only refers to the call, and the task may
  // run after this handler has returned.
  return in_order(in, false, [state = in.state()](LaneSpan& span) -> Outcome {
    if (!state) return state.error();
    span.enter();
    // Returning none makes this a pure read through the same path as the changes.
    return changed(**state, [](ExportHistory) { return std::optional<ExportHistory>(); });
  });
}

Outcome handle_remove(Invocation& in) {
  // A bad id is carried into the task and refused there, so even refusals keep their place in the
  // order.
  return in_order(in, true, [id = in.args().required<std::string>("id"), state = in.state()](LaneSpan& span) -> Outcome {
    if (!id) return id.error();
    if (!state) return state.error();
    span.enter();
    return changed(**state, [&](ExportHistory history) -> std::optional<ExportHistory> {
      // Several records can share an id and all of them go. If 3 entries stay 3, nothing matched
      // and the revision stays put; if 3 become 1, the history is written with the next revision.
      const auto before = history.entries.size();
      std::erase_if(history.entries, [&](const export_::ExportRecord& r) { return r.id == *id; });
      if (history.entries.size() == before) return std::nullopt;
      history.schema_version = project_store::exports::kSchemaVersion;
      history.revision = export_::next_revision(history.revision);
      return history;
    });
  });
}

Outcome handle_history_clear(Invocation& in) {
  return in_order(in, true, [state = in.state()](LaneSpan& span) -> Outcome {
    if (!state) return state.error();
    span.enter();
    return changed(**state, [](ExportHistory history) -> std::optional<ExportHistory> {
      // Clearing an empty history writes nothing, so repeated clears do not advance the revision.
      if (history.entries.empty()) return std::nullopt;
      history.entries.clear();
      history.schema_version = project_store::exports::kSchemaVersion;
      history.revision = export_::next_revision(history.revision);
      return history;
    });
  });
}

}  // namespace

std::expected<std::filesystem::path, ErrorEnvelope> dataset_root(state::AppState& state) {
  auto slot = state.open_project.lock_recover();
  if (!slot->has_value()) return std::unexpected(ErrorEnvelope::make(std::string(kNoProjectCode), std::string(kNoProjectMessage)));
  // Returned by value, since the lock ends with this function.
  return (*slot)->root;
}

ErrorEnvelope write_failed(const project_store::ProjectStoreError& error) {
  return ErrorEnvelope::make(std::string(kWriteFailedCode), error.to_string());
}

void register_commands(CommandTable& table) {
  // Synchronous kinds, so calls join the lane in the order they are delivered; the handlers
  // themselves only queue.
  table.add(CommandEntry{kList, Kind::Sync, SpanFields::none(), &handle_history_list});
  table.add(CommandEntry{kRemove, Kind::Sync, SpanFields::with({{"id", "id"}}), &handle_remove});
  table.add(CommandEntry{kClear, Kind::Sync, SpanFields::plain(), &handle_history_clear});
}

}  // namespace kestrova::desktop::commands::export_history
