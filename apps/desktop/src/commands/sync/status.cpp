/*
 * Answers how far a local copy is ahead of its shared folder by joining three sources: the stored
 * link, the local corpus compared with the baseline, and the generation named in the shared
 * folder's manifest. The command handler resolves the open project, takes its sync slot, and asks
 * with a deadline. A missing link or an unreadable local corpus is an error, while a silent shared
 * folder merely leaves its generation out.
 */
#include "commands/sync/status.hpp"

#include "commands/dispatcher.hpp"
#include "commands/sync/commands.hpp"
#include "commands/sync/guards.hpp"
#include "commands/sync/jobs.hpp"
#include "commands/sync/mirrors.hpp"
#include "commands/sync/probe.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"
#include "kestrova/project_store/reachability.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::desktop::commands::sync {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;

namespace {

// Folds a failed read and an absent manifest into the same empty answer, so callers cannot tell
// the two apart.
std::optional<std::string> manifest_generation(const fs::path& root) {
  auto manifest = project_store::workspace::read_generation_manifest(root);
  if (!manifest || !*manifest) return std::nullopt;
  return (*manifest)->generation_id;
}

}  // namespace

// Optional values that are absent leave their key out instead of writing null. A copy that was
// never sent, with no known generations, gives just unsentImageCount.
nlohmann::ordered_json status_json(const SyncStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["unsentImageCount"] = status.unsent_image_count;
  if (status.last_push_at) out["lastPushAt"] = platform::time::format_rfc3339(*status.last_push_at);
  if (status.baseline_generation_id) out["baselineGenerationId"] = *status.baseline_generation_id;
  if (status.remote_generation_id) out["remoteGenerationId"] = *status.remote_generation_id;
  return out;
}

std::expected<SyncStatus, domain::ErrorEnvelope> read_sync_status(const fs::path& app_data_dir,
                                                                const domain::ProjectId& project,
                                                                const fs::path& local_root, const fs::path& remote_root,
                                                                std::optional<std::chrono::nanoseconds> probe_deadline) {
  // Checked before any folder is read, so a project without a link is refused without touching the
  // disks that hold the copies.
  auto link = mirror::mirror_for_project(app_data_dir, project);
  if (!link)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kNoMirrorCode), std::string(kNoMirrorMessage)));
  auto corpus = project_store::workspace::read_materialized(local_root);
  if (!corpus)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kLocalReadFailedCode), corpus.error().to_string()));
  SyncStatus status;
  // Counts against the baseline stored for this project. Without a corpus the count keeps its
  // initial 0.
  if (*corpus) status.unsent_image_count = count_unsent((*corpus)->images, mirror::read_baseline(app_data_dir, project));
  status.last_push_at = link->last_push_at;
  status.baseline_generation_id = link->baseline_generation_id;
  if (probe_deadline) {
    // The reachability probe and the manifest read are one question here, under the deadline.
    status.remote_generation_id =
        project_store::reachability::Flights::process()
            .run<std::optional<std::string>>({{}, remote_root.native(), project_store::reachability::Measure::whole,
                                              *probe_deadline},
                                             [root = remote_root] { return manifest_generation(root); })
            .value_or(std::nullopt);
  } else {
    status.remote_generation_id = manifest_generation(remote_root);
  }
  return status;
}

namespace {

Outcome handle_status(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  auto target = open_mirror_target(**state, kStatusNotMirroredMessage);
  if (!target) return std::move(target.error());
  // Held until the handler returns, so status is not read while another sync operation on this
  // project holds the slot; the caller is told one is already running.
  auto slot = SyncSlot::acquire(*state, target->project_id);
  if (!slot) return already_running();
  const fs::path& app = (*state)->app_data_dir;
  // Exceptions from the reads or from building the JSON become an ordinary error answer with the
  // status code.
  try {
    auto status = read_sync_status(app, target->project_id, target->dataset_root, target->remote_root,
                                   probe_deadline(app));
    if (!status) return std::move(status.error());
    return status_json(*status);
  } catch (const std::exception& e) {
    return domain::ErrorEnvelope::make(std::string(kStatusFailedCode), e.what());
  }
}

}  // namespace

void register_status_commands(CommandTable& table) {
  table.add(CommandEntry{kSyncStatus, Kind::Async, SpanFields::plain(), &handle_status});
}

}  // namespace kestrova::desktop::commands::sync
