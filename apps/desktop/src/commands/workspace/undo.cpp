/*
 * Moves the open project one step back or forward in its history and offers both directions as
 * commands. The step happens under the open-project lock, and the audit record and projection
 * refresh are queued as a side write. A command handler calls it and turns the result into JSON.
 */
#include "commands/workspace/undo.hpp"

#include <optional>

#include "commands/workspace/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/images/refresh.hpp"
#include "commands/side_writes.hpp"
#include "kestrova/editing/audit.hpp"

namespace kestrova::desktop::commands::workspace {

std::expected<editing::ApplyResult, domain::ErrorEnvelope> step(state::AppState& state, editing::Direction direction) {
  const bool undoing = direction == editing::Direction::Undo;
  project_store::identity::UserIdentity identity;
  std::optional<editing::UndoEntry> audit_step;
  std::expected<editing::ApplyResult, domain::ErrorEnvelope> result;
  {
    auto open = state.open_project.lock_recover();
    if (!*open)
      return std::unexpected(domain::ErrorEnvelope::make(std::string(kNoProjectCode), std::string(kNoProjectMessage)));
    // Open project, then identity: taken and let go at once.
    identity = state.identity.lock_recover().get();
    editing::OpenProject& project = **open;
    auto stepped = editing::step_history(project, direction);
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    result = std::move(*stepped);
    // step_history moves the entry to the opposite stack, so after an undo it is on top of redo,
    // and after a redo on top of undo. It is copied because later steps can change the stacks
    // before the queued work runs.
    const auto& moved_to = undoing ? project.redo : project.undo;
    if (!moved_to.empty()) audit_step = moved_to.back();
    // Queued under the lock, so the index rows follow the order of the changes in memory.
    side_writes::post([audit_step = std::move(audit_step), root = project.root, identity = std::move(identity),
                       app_data = state.app_data_dir, snapshot = project.projection_snapshot(result->image_id),
                       undoing] {
      // Works from captured values and not from the project, so it does not take the open-project
      // lock. The audit comes before the refresh.
      if (audit_step) editing::audit::record(root, identity, app_data, *audit_step, undoing);
      images::refresh_projection(snapshot);
    });
  }
  return result;
}

namespace {

// The direction is a template argument, so each command gets a plain function whose address fits
// in the command table.
template <editing::Direction D>
Outcome handle_step(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  auto result = step(**state, D);
  if (!result) return std::move(result.error());
  return platform::json::to_value(*result);
}

}  // namespace
}  // namespace kestrova::desktop::commands::workspace

namespace kestrova::desktop::commands {

// The workspace area; the commit and conflict commands join here.
namespace workspace {

void register_undo_commands(CommandTable& table) {
  using namespace workspace;
  table.add(CommandEntry{kUndo, Kind::Sync, SpanFields::plain(), &handle_step<editing::Direction::Undo>});
  table.add(CommandEntry{kRedo, Kind::Sync, SpanFields::plain(), &handle_step<editing::Direction::Redo>});
}

}  // namespace workspace

}  // namespace kestrova::desktop::commands
