/*
 * Changes how the open local copy syncs, or gives the copy up for direct work in the shared
 * folder. Setting a mode stores it first and then updates the open project, all under one lock.
 * Giving the copy up runs a chain of checks, from the sync slot through unsaved edits, conflicts
 * and reachability to unsent images and project identity. Only then is the audit replicated, the
 * direct mode stored and the project closed.
 */
#include "commands/sync/mode.hpp"

#include <fmt/format.h>

#include <variant>

#include "commands/dispatcher.hpp"
#include "commands/lanes.hpp"
#include "commands/sync/commands.hpp"
#include "commands/sync/guards.hpp"
#include "commands/sync/jobs.hpp"
#include "commands/sync/probe.hpp"
#include "commands/sync/pull.hpp"
#include "kestrova/sync/remote_checks.hpp"
#include "kestrova/sync/side_files.hpp"
#include "commands/sync/status.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/reachability.hpp"

namespace kestrova::desktop::commands {

std::expected<project_store::mirror::SyncMode, std::string> ArgParser<project_store::mirror::SyncMode>::parse(
    const Json& v) {
  auto parsed = platform::json::from_value<project_store::mirror::SyncMode>(v);
  if (!parsed) return std::unexpected(parsed.error().text());
  return *parsed;
}

}  // namespace kestrova::desktop::commands

namespace kestrova::desktop::commands::sync {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;
namespace reach = project_store::reachability;
using domain::ErrorEnvelope;

namespace {

editing::SyncMode in_memory(mirror::SyncMode mode) {
  switch (mode) {
    case mirror::SyncMode::Direct: return editing::SyncMode::Direct;
    case mirror::SyncMode::Mirrored: return editing::SyncMode::Mirrored;
    case mirror::SyncMode::Offline: return editing::SyncMode::Offline;
  }
  // Reached only by a value outside the enumerators, which is treated as Mirrored. The switch has
  // no default, so compilers can warn when an enumerator is added but not handled.
  return editing::SyncMode::Mirrored;
}

}  // namespace

std::expected<mirror::SyncMode, ErrorEnvelope> sync_set_mode(state::AppState& state, mirror::SyncMode mode) {
  if (mode == mirror::SyncMode::Direct) return sync_failure(kUseDemoteCode, std::string(kUseDemoteMessage));
  // Held until the return, so the project that passes the checks is the one whose mode is stored
  // and updated.
  auto open = state.open_project.lock_recover();
  if (!open->has_value()) return sync_failure(kNoProjectOpenCode, std::string(kNoProjectOpenMessage));
  // An open project without a remote root is not a local copy and has no mode to switch.
  if (!(*open)->remote_root) return sync_failure(kNotMirroredCode, std::string(kModeNotMirroredMessage));
  // Stored before memory changes: if the write fails, the open project keeps its earlier mode.
  if (auto written = mirror::set_sync_mode(state.app_data_dir, (*open)->project.project_id, mode); !written)
    return sync_failure(kMirrorWriteFailedCode, written.error().to_string());
  (*open)->sync_mode = in_memory(mode);
  return mode;
}

std::expected<nlohmann::ordered_json, ErrorEnvelope> sync_demote_to_direct(const std::shared_ptr<state::AppState>& state) {
  auto target = open_mirror_target(*state, kDemoteNotMirroredMessage);
  if (!target) return std::unexpected(std::move(target.error()));
  // Held through the checks and the mode change, so no other operation that needs this project's
  // slot can start between counting unsent images and switching.
  auto slot = SyncSlot::acquire(state, target->project_id);
  if (!slot) return std::unexpected(already_running());
  // Edits must be saved first, because the unsent count further down is worked out from folders
  // and ids, not from the editor.
  if (auto saved = guard_no_unsaved_edits(*state); !saved) return std::unexpected(std::move(saved.error()));
  {
    // The lock covers only this look at the conflicts; it is gone before the probe, which may wait
    // on the network.
    auto open = state->open_project.lock_recover();
    if (open->has_value() && !(*open)->conflicted_images.empty())
      return sync_failure(kUnresolvedConflictsCode, std::string(kDemoteConflictsMessage));
  }
  const fs::path app_data = state->app_data_dir;
  // This is a duration, not a point in time. The probe and the shared-folder work each receive the
  // full value, so their waits can add up.
  const auto deadline = probe_deadline(app_data);
  switch (reach::probe(target->remote_root, deadline)) {
    case reach::Reachability::Missing: return sync_failure(kRemoteMissingCode, std::string(kRemoteMissingMessage));
    case reach::Reachability::Unreachable: return sync_failure(kUnreachableCode, std::string(kDemoteUnreachableMessage));
    case reach::Reachability::Available: break;
  }
  // Everything that reads or writes the shared folder from here on answers within the deadline.
  auto sent = on_share<std::monostate>(
      target->remote_root, deadline, kDemoteUnreachableMessage, nullptr,
      [app_data, target = *target]() -> std::expected<std::monostate, ErrorEnvelope> {
        // The lambda owns copies of app_data and target, so it relies on nothing in the caller's
        // frame.
        auto status = read_sync_status(app_data, target.project_id, target.dataset_root, target.remote_root, std::nullopt);
        if (!status) return std::unexpected(std::move(status.error()));
        if (status->unsent_image_count > 0)
          return sync_failure(kUnsentWorkCode, fmt::format(fmt::runtime(kDemoteUnsentMessage), status->unsent_image_count));
        auto file = project_store::project::open_project(target.remote_root);
        // A reachable path does not prove which project lives there. An unreadable project, a
        // folder without one and a different id are all refused as a mismatch.
        if (!file || !*file || (*file)->project_id != target.project_id)
          return sync_failure(kRemoteMismatchCode, std::string(kRemoteMismatchMessage));
        // Comes after the checks, so a refused switch replicates no audit; a failure here still
        // stops the switch.
        if (auto audit = replicate_audit(app_data, target.dataset_root, target.remote_root); !audit)
          return sync_failure(kAuditSendFailedCode, audit.error().to_string());
        return std::monostate{};
      });
  if (!sent) return std::unexpected(std::move(sent.error()));
  // Reached only once the shared-folder work has succeeded. If this write fails, the project stays
  // open.
  if (auto written = mirror::set_sync_mode(app_data, target->project_id, mirror::SyncMode::Direct); !written)
    return sync_failure(kMirrorWriteFailedCode, written.error().to_string());
  {
    auto open = state->open_project.lock_recover();
    // Closes the project, since its in-memory state still describes the local copy; the slot is
    // released only afterwards.
    open->reset();
  }
  slot->release();
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  // Path bytes need not be valid UTF-8, and the JSON library by default throws when it serializes
  // text that is not.
  answer["remoteRoot"] = platform::utf8::lossy(target->remote_root.native());
  return answer;
}

namespace {

Outcome handle_set_mode(Invocation& in) {
  auto mode = in.args().required<mirror::SyncMode>("mode");
  if (!mode) return mode.error();
  // Repeats the check in sync_set_mode so that Direct is refused before the state is fetched or a
  // span opened.
  if (*mode == mirror::SyncMode::Direct) return sync_error(kUseDemoteCode, std::string(kUseDemoteMessage));
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  auto set = sync_set_mode(**state, *mode);
  if (!set) return std::move(set.error());
  return platform::json::to_value(*set);
}

Outcome handle_demote(Invocation& in) {
  return answer_on(sync_demote_lane(), in,
                   sync_error(kDemoteLaneFailedCode, std::string(kDemoteLaneFailedMessage)),
                   true, [state = in.state()](LaneSpan& span) -> Outcome {
                     if (!state) return state.error();
                     // Entered only once the state is known, so a missing state is answered
                     // without entering the span.
                     span.enter();
                     auto answer = sync_demote_to_direct(*state);
                     if (!answer) return std::move(answer.error());
                     return Json(std::move(*answer));
                   });
}

}  // namespace

void register_mode_commands(CommandTable& table) {
  table.add(CommandEntry{kSetMode, Kind::Sync, SpanFields::with({{"mode", "mode"}}), &handle_set_mode});
  table.add(CommandEntry{kDemoteToDirect, Kind::Sync, SpanFields::plain(), &handle_demote});
}

}  // namespace kestrova::desktop::commands::sync
