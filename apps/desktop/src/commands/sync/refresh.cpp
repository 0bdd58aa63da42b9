/*
 * Brings the shared folder's state into the local copy. refresh_once checks that the folder is
 * reachable and holds this project, copies the side files, and stops early when the link already
 * names the share's generation with a verified baseline. Otherwise it merges both sides against
 * the baseline, adopts the result locally, and only then records the new baseline and generation,
 * so a run that ends midway is merged again by the next one. run_refresh wraps this in retries and
 * turns the result into one closing event.
 */
#include "commands/sync/refresh.hpp"

#include "commands/dispatcher.hpp"
#include "commands/sync/adoption.hpp"
#include "commands/sync/commands.hpp"
#include "commands/sync/interrupted.hpp"
#include "commands/sync/merge.hpp"
#include "commands/sync/pull.hpp"
#include "commands/sync/remote_checks.hpp"
#include "commands/sync/side_files.hpp"
#include "commands/sync/status.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"
#include "kestrova/project_store/reachability.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::desktop::commands::sync {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;
namespace reach = project_store::reachability;
namespace ws = project_store::workspace;
using error::CommandError;

Attempt<RefreshOutcome> refresh_once(const std::shared_ptr<run::AppHandle>& app,
                                     const std::shared_ptr<state::AppState>& state, const std::string& job_id,
                                     const state::CancelFlag& cancel, const SyncRequest& request,
                                     const std::shared_ptr<std::atomic<bool>>& write_started) {
  switch (reach::probe(request.remote_root, request.deadline)) {
    case reach::Reachability::Unreachable: return sync_failure(kUnreachableCode, std::string(kRefreshUnreachableMessage));
    case reach::Reachability::Missing: return sync_failure(kRemoteMissingCode, std::string(kRemoteMissingMessage));
    case reach::Reachability::Available: break;
  }
  const fs::path app_data = state->app_data_dir;
  auto link = mirror::mirror_for_project(app_data, request.project);
  if (!link) return sync_failure(kNoMirrorCode, std::string(kNoMirrorMessage));

  auto gave_up = std::make_shared<GiveUp>();
  // Every read of the shared folder and every copy from it runs under the share deadline.
  return on_share<std::optional<RefreshOutcome>>(
      request.deadline, kRefreshUnreachableMessage, gave_up,
      [app, state, job_id, cancel, request, write_started, gave_up, app_data,
       link = std::move(*link)]() -> Attempt<RefreshOutcome> {
        // Cancel and a given-up wait stop the work alike; given_up is asked on its own where the
        // answer has to be unreachable instead of cancelled.
        const auto stop = [&] { return cancel->load() || gave_up->given_up(); };
        if (auto same = same_project_on_share(request.remote_root, request.project); !same)
          return std::unexpected(std::move(same.error()));
        auto manifest = ws::read_generation_manifest(request.remote_root);
        if (!manifest) return sync_failure(kRemoteReadFailedCode, manifest.error().to_string());
        // An answer that came too late writes nothing, not even the side files.
        if (gave_up->given_up()) return sync_failure(kUnreachableCode, std::string(kRefreshUnreachableMessage));
        RefreshOutcome outcome;
        // Copied ahead of the early return, since an equal generation id says nothing about the
        // side files.
        outcome.review_sets_updated = replicate_review_sets(request.remote_root, request.local_root);
        replicate_export_history(request.remote_root, request.local_root);
        // An equal id is not enough: after conflicts or an incomplete adoption the baseline is
        // marked unverified, and the same generation must then be merged again. A share without a
        // manifest is never already current.
        if (*manifest && link.baseline_generation_id == (*manifest)->generation_id && link.baseline_verified) {
          outcome.already_current = true;
          return outcome;
        }
        gave_up->unless_given_up([&] { emit(*app, progress_event(job_id, SyncPhase::Merging)); });
        auto local_manifest = ws::read_generation_manifest(request.local_root);
        if (!local_manifest) return sync_failure(kLocalReadFailedCode, local_manifest.error().to_string());
        auto local = ws::read_materialized(request.local_root);
        if (!local) return sync_failure(kLocalReadFailedCode, local.error().to_string());
        auto remote = ws::read_materialized(request.remote_root);
        if (!remote) return sync_failure(kRemoteReadFailedCode, remote.error().to_string());
        const ws::Corpus mine = *local ? std::move(**local) : ws::Corpus{};
        const ws::Corpus theirs = *remote ? std::move(**remote) : ws::Corpus{};
        std::optional<std::string> generation;
        // Taken from the manifest read before the corpus. If another device publishes between the
        // two reads, the older id is recorded and the next refresh merges again, where a newer one
        // could hide changes not yet fetched.
        if (*manifest) generation = (*manifest)->generation_id;
        mirror::Baseline baseline = mirror::read_baseline(app_data, request.project);
        // The merge below judges both sides against the baseline, so the rows of a cut-off send
        // have to be in it first.
        if (auto finished = finish_interrupted_send(baseline, link, generation, request.local_root, *local_manifest,
                                                    mine, theirs))
          baseline = std::move(*finished);
        const SyncMerge merged = merge_for_sync(mine.images, mine.annotations, theirs.images, theirs.annotations, baseline);
        if (stop()) return std::optional<RefreshOutcome>{};

        const platform::work::Controls controls{stop, [&](const platform::work::Progress& p) {
                                                  gave_up->unless_given_up([&] {
                                                    if (p.phase == to_text(SyncPhase::Publishing)) write_started->store(true);
                                                    emit(*app, progress_event(job_id, p));
                                                  });
                                                }};
        // Has to come before the adoption: this report raises write_started, which tells the retry
        // that writing has begun.
        controls.progress({.phase = to_text(SyncPhase::Publishing)});
        auto adopted = adopt_merge_locally(app_data, request.project, request.local_root, request.remote_root, merged,
                                           controls);
        if (!adopted) return std::unexpected(std::move(adopted.error()));
        // An adoption that outlasted the wait records nothing: the link keeps its old generation,
        // so the next refresh merges again instead of finding itself current.
        if (gave_up->given_up()) return sync_failure(kUnreachableCode, std::string(kRefreshUnreachableMessage));
        // Agreement is drawn from the share's images, not from the merged ones as in a send: local
        // changes are still unsent, and a baseline that held them would make them look sent.
        if (auto written = mirror::write_baseline_revisions(
                app_data, request.project, SyncMerge::agreed(merged.conflicts, theirs.images, baseline));
            !written)
          return sync_failure(kBaselineWriteFailedCode, written.error().to_string());
        // Recorded after the baseline rows, since the link is what the early return relies on; the
        // other order could leave a new generation id beside old rows.
        if (auto finished = mirror::finish_pull(app_data, link, generation); !finished)
          return sync_failure(kMirrorWriteFailedCode, finished.error().to_string());
        // The mark makes the early return above and a send's fast-forward fail their checks, so
        // missing files and open conflicts are looked at again.
        if (!adopted->complete || !merged.conflicts.empty()) {
          if (auto marked = mirror::mark_baseline_unverified(app_data, request.project); !marked)
            return sync_failure(kMirrorWriteFailedCode, marked.error().to_string());
        }
        for (const auto& id : merged.conflicted_ids()) outcome.conflicted_image_ids.push_back(id.to_string());
        outcome.images_fetched = adopted->images_fetched;
        outcome.mask_files_fetched = adopted->mask_files_copied;
        // Set only where a merge was adopted; run_refresh reads it to decide whether to call
        // adopt_synced_corpus before the closing event.
        outcome.needs_reload = true;
        return outcome;
      });
}

void run_refresh(jobs::Report& job, const SyncRequest& request, const RetrySleep& sleep) {
  emit(job.app(), progress_event(job.id(), SyncPhase::Planning));
  auto write_started = std::make_shared<std::atomic<bool>>(false);
  Attempt<RefreshOutcome> result = with_operation_retry<RefreshOutcome>(
      request.attempts, [&] { return refresh_once(job.app_ptr(), job.state_ptr(), job.id(), job.cancel_flag(), request, write_started); },
      *write_started, *job.cancel_flag(), sleep);
  if (!result) return finish(job, SyncJobEvent{job.id(), SyncJobEvent::Failed{std::move(result.error())}});
  if (!*result) return finish(job, SyncJobEvent{job.id(), SyncJobEvent::Cancelled{0, 0}});
  if ((*result)->needs_reload) adopt_synced_corpus(job.state(), job.id());
  finish(job, SyncJobEvent{job.id(), SyncJobEvent::Refreshed{std::move(**result)}});
}

namespace {

Outcome handle_refresh(Invocation& in) { return handle_exchange(in, kRefreshNotMirroredMessage, &run_refresh); }

}  // namespace

void register_refresh_commands(CommandTable& table) {
  table.add(CommandEntry{kPullRefresh, Kind::JobStart, SpanFields::plain(), &handle_refresh});
}

}  // namespace kestrova::desktop::commands::sync
