/*
 * Sends the local copy's committed work to the shared folder as a new generation. push_to_remote
 * retries push_once, which works in passes: prepare reads both sides and fast-forwards or merges,
 * masks are copied, the intended generation is noted in the link, and the manifest moves only if
 * no other send came first. A lost race starts a new pass from fresh reads. After publishing, the
 * merge goes into the local copy and then the baseline and link are recorded, so a send cut off in
 * between can be finished from its note.
 */
#include "commands/sync/push.hpp"

#include "commands/dispatcher.hpp"
#include "commands/sync/adoption.hpp"
#include "commands/sync/commands.hpp"
#include "commands/sync/interrupted.hpp"
#include "commands/sync/masks.hpp"
#include "commands/sync/merge.hpp"
#include "commands/sync/pull.hpp"
#include "commands/sync/remote_checks.hpp"
#include "commands/sync/side_files.hpp"
#include "commands/sync/status.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/parallel.hpp"
#include "kestrova/project_store/conflicts.hpp"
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

namespace {

// Two layers of answer: an error when the manifest cannot be read, and an empty value when the
// folder has none, which is a valid starting point for a send.
std::expected<std::optional<std::string>, CommandError> manifest_id(const fs::path& root) {
  auto manifest = ws::read_generation_manifest(root);
  if (!manifest) return sync_failure(kRemoteReadFailedCode, manifest.error().to_string());
  if (!*manifest) return std::optional<std::string>{};
  return std::optional<std::string>((*manifest)->generation_id);
}

// Everything one pass decided, handed from prepare to the writing steps. It is built anew for each
// pass, so nothing from a lost race leaks into the next merge.
struct Pass {
  SyncMerge merge;
  bool fast_forward = false;
  std::optional<std::string> based_on;  // the shared folder's generation the merge was made with
  mirror::Baseline baseline;
  mirror::MirrorLink link;
  std::optional<ws::GenerationManifest> local_manifest;  // the copy's generation merged from
  bool finishes_interrupted = false;                     // the baseline takes in a cut-off send's work
};

// Steps up to the merge: only reads.
Attempt<Pass> prepare(const fs::path& app_data, const SyncRequest& request) {
  auto link = mirror::mirror_for_project(app_data, request.project);
  if (!link) return sync_failure(kNoMirrorCode, std::string(kNoMirrorMessage));
  // Both live on this machine, and both paths need them: read side by side.
  std::optional<std::expected<std::optional<ws::GenerationManifest>, project_store::ProjectStoreError>> local_manifest;
  std::optional<std::expected<std::optional<ws::Corpus>, project_store::ProjectStoreError>> local;
  mirror::Baseline baseline;
  // Each side fills variables the other does not touch, so they need no lock, and the results are
  // looked at only after both have ended.
  platform::parallel::run_both(
      [&] {
        local_manifest = ws::read_generation_manifest(request.local_root);
        local = ws::read_materialized(request.local_root);
      },
      [&] { baseline = mirror::read_baseline(app_data, request.project); });
  if (!*local_manifest) return sync_failure(kLocalReadFailedCode, local_manifest->error().to_string());
  if (!*local) return sync_failure(kLocalReadFailedCode, local->error().to_string());
  // Read before the shared corpus: a send that lands between the two reads leaves based_on behind
  // the manifest, and the later comparison then starts the pass again.
  auto based_on = manifest_id(request.remote_root);
  if (!based_on) return std::unexpected(std::move(based_on.error()));
  Pass pass;
  pass.link = std::move(*link);
  pass.based_on = std::move(*based_on);
  // A fast-forward needs the share still at the link's baseline generation, a verified baseline
  // and no recorded conflicts. A share without a manifest does not qualify, even when the link has
  // no generation either. If link and share both say G5, the local corpus is published as it is;
  // if the share says G6, the merge below runs.
  pass.fast_forward = pass.based_on && pass.link.baseline_generation_id == pass.based_on &&
                      pass.link.baseline_verified &&
                      project_store::conflicts::read_conflicts(app_data, request.project).empty();
  pass.baseline = std::move(baseline);
  pass.local_manifest = std::move(**local_manifest);
  ws::Corpus mine = **local ? std::move(***local) : ws::Corpus{};
  if (pass.fast_forward) {
    // Only the masks of this list are read: the rest of the corpus is not copied into it.
    for (const domain::Annotation& a : mine.annotations)
      if (std::holds_alternative<domain::geometry::Mask>(a.geometry)) pass.merge.kept_local.push_back(a);
    pass.merge.images = std::move(mine.images);
    pass.merge.annotations = std::move(mine.annotations);
    return pass;
  }
  auto remote = ws::read_materialized(request.remote_root);
  if (!remote) return sync_failure(kRemoteReadFailedCode, remote.error().to_string());
  const ws::Corpus theirs = *remote ? std::move(**remote) : ws::Corpus{};
  // Has to come before the merge, which would otherwise judge both sides against a baseline that
  // lacks the rows a cut-off send already published.
  if (auto finished = finish_interrupted_send(pass.baseline, pass.link, pass.based_on, request.local_root,
                                              pass.local_manifest, mine, theirs)) {
    pass.baseline = std::move(*finished);
    pass.finishes_interrupted = true;
  }
  pass.merge = merge_for_sync(mine.images, mine.annotations, theirs.images, theirs.annotations, pass.baseline);
  return pass;
}

}  // namespace

Attempt<PushOutcome> push_once(const std::shared_ptr<run::AppHandle>& app, const std::shared_ptr<state::AppState>& state,
                               const std::string& job_id, const state::CancelFlag& cancel, const SyncRequest& request,
                               const std::shared_ptr<std::atomic<bool>>& publishing) {
  const fs::path app_data = state->app_data_dir;
  auto gave_up = std::make_shared<GiveUp>();
  return on_share<std::optional<PushOutcome>>(
      request.deadline, kPushUnreachableMessage, gave_up,
      [app, job_id, cancel, request, publishing, gave_up, app_data]() -> Attempt<PushOutcome> {
        // Cancel always answers no here: the job's flag is looked at once, before publishing, and
        // from then on a send runs to its end or fails.
        const platform::work::Controls controls{[] { return false; }, [&](const platform::work::Progress& p) {
                                                  gave_up->unless_given_up([&] {
                                                    if (p.phase == to_text(SyncPhase::Publishing)) publishing->store(true);
                                                    emit(*app, progress_event(job_id, p));
                                                  });
                                                }};
        const auto report = [&](SyncPhase phase) { controls.progress({.phase = to_text(phase)}); };
        for (int pass_number = 0;; ++pass_number) {
          // Only a folder that still holds this very project is written to.
          switch (reach::probe(request.remote_root, request.deadline)) {
            case reach::Reachability::Unreachable: return sync_failure(kUnreachableCode, std::string(kPushUnreachableMessage));
            case reach::Reachability::Missing: return sync_failure(kRemoteMissingCode, std::string(kRemoteMissingMessage));
            case reach::Reachability::Available: break;
          }
          if (auto same = same_project_on_share(request.remote_root, request.project); !same)
            return std::unexpected(std::move(same.error()));
          if (pass_number == 0) report(SyncPhase::Merging);
          auto prepared = prepare(app_data, request);
          if (!prepared) return std::unexpected(std::move(prepared.error()));
          Pass& pass = **prepared;
          // Only the first pass can be cancelled, as later ones may already have put masks on the
          // share. The check stands before the report that raises the publishing flag.
          if (pass_number == 0) {
            if (cancel->load()) return std::optional<PushOutcome>{};
            report(SyncPhase::Publishing);
          }
          if (gave_up->given_up()) return sync_failure(kUnreachableCode, std::string(kPushUnreachableMessage));

          // Pass numbers start at 0, so with kRaceRestarts at 3 the races lost in passes 0, 1 and
          // 2 start again and one lost in pass 3 ends in an error: four merges at most in one
          // attempt. An empty answer tells the caller to continue.
          const auto lost_race = [&]() -> std::optional<Attempt<PushOutcome>> {
            if (pass_number >= kRaceRestarts) return sync_failure(kRemoteWriteFailedCode, std::string(kLostRaceMessage));
            return std::nullopt;
          };
          // Masks go only onto the generation the merge was made with.
          auto before_masks = manifest_id(request.remote_root);
          if (!before_masks) return std::unexpected(std::move(before_masks.error()));
          if (*before_masks != pass.based_on) {
            if (auto last = lost_race()) return std::move(*last);
            continue;
          }
          // The generation's text is made beside the mask copy: it touches no file, and the
          // copy's calls stay on the thread the share deadline watches.
          ws::PreparedGeneration generation_text;
          MaskCopy masks;
          platform::parallel::run_beside(
              [&] { generation_text = ws::prepare_generation(pass.merge.images, pass.merge.annotations); },
              [&] {
                masks = copy_changed_masks(
                    request.local_root, request.remote_root, pass.merge.kept_local, pass.link.baseline_verified,
                    [] { return false; },
                    [&](std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                        const std::optional<std::string>& path) {
                      controls.progress({.phase = to_text(SyncPhase::CopyingMasks),
                                         .done = done,
                                         .total = total,
                                         .bytes = bytes,
                                         .path = path ? std::string_view(*path) : std::string_view()});
                    });
              });
          // Stopping here leaves the manifest on its old generation; going on could publish rows
          // whose masks the share does not have.
          if (!masks.complete) return sync_failure(kMaskCopyFailedCode, std::string(kMaskCopyFailedMessage));
          // The cut-off send's rows are kept before its record is replaced by this send's.
          if (pass.finishes_interrupted) {
            if (auto kept = mirror::write_baseline_revisions(app_data, request.project, pass.baseline); !kept)
              return sync_failure(kBaselineWriteFailedCode, kept.error().to_string());
          }
          // Known before the manifest moves, so that a send cut off after it is finished by the next.
          mirror::MirrorLink pending = mirror::mirror_for_project(app_data, request.project).value_or(pass.link);
          // Kept so that a lost race can put it back: the note of an older cut-off send is still
          // needed by finish_interrupted_send in the next pass.
          const std::optional<mirror::PendingPush> earlier = pending.pending_push;
          pending.pending_push = mirror::PendingPush{generation_text.generation_id, pass.local_manifest};
          if (auto noted = mirror::write_link(app_data, pending); !noted)
            return sync_failure(kMirrorWriteFailedCode, noted.error().to_string());
          // Takes pass.based_on so that the race is decided again at the moment of writing, as the
          // earlier comparison may be stale once the masks are copied. An error, an empty value
          // and a generation id mean failed, beaten and published.
          auto published = ws::write_prepared_over(request.remote_root, generation_text, pass.based_on);
          // A failure may have come after the manifest moved: the note stays, and does no harm
          // otherwise, as no share ever reaches the generation it names.
          if (!published) return sync_failure(kRemoteWriteFailedCode, published.error().to_string());
          if (!*published) {
            // Another device's send came first and nothing of this one was published.
            pending.pending_push = earlier;
            (void)mirror::write_link(app_data, pending);
            if (auto last = lost_race()) return std::move(*last);
            continue;
          }
          ws::prune_generations(request.remote_root);

          // The local copy follows only once the share holds the merge; adopting earlier would
          // leave it with the result of a merge that may still lose its race. A fast-forward
          // passes false, as its merge is the local corpus itself.
          auto adopted = adopt_merge_locally(app_data, request.project, request.local_root, request.remote_root,
                                             pass.merge, controls, !pass.fast_forward);
          if (!adopted) return std::unexpected(std::move(adopted.error()));
          replicate_review_sets(request.local_root, request.remote_root);
          replicate_export_history(request.local_root, request.remote_root);
          // The generation is already published by now, so a change log that cannot be sent only
          // warns and does not fail the job.
          if (auto sent = replicate_audit(app_data, request.local_root, request.remote_root); !sent)
            platform::log::warn(kLogTarget, kAuditSendWarning, {{"error", sent.error().to_string()}});
          // Uses the merged images, as the share holds them after this send. It comes before
          // record_push: if it fails, the pending note is still in the link and the next send can
          // finish from it.
          if (auto written = mirror::write_baseline_revisions(
                  app_data, request.project, SyncMerge::agreed(pass.merge.conflicts, pass.merge.images, pass.baseline));
              !written)
            return sync_failure(kBaselineWriteFailedCode, written.error().to_string());
          // The generation this send published, not whatever the manifest names by now: another
          // device's send may already have replaced it, and its changes must still come in.
          const std::optional<std::string> generation = *published;
          // Read again, so that a mode switched during the send stays.
          mirror::MirrorLink link = mirror::mirror_for_project(app_data, request.project).value_or(pass.link);
          if (auto recorded = mirror::record_push(app_data, std::move(link), generation); !recorded)
            return sync_failure(kMirrorWriteFailedCode, recorded.error().to_string());
          // A conflict or an incomplete adoption means the two sides are not known to match, so
          // the next send must not fast-forward and the next refresh must not stop at an equal
          // generation id.
          if (!pass.merge.conflicts.empty() || !adopted->complete) {
            if (auto marked = mirror::mark_baseline_unverified(app_data, request.project); !marked)
              return sync_failure(kMirrorWriteFailedCode, marked.error().to_string());
          }
          PushOutcome outcome;
          for (const auto& id : pass.merge.conflicted_ids()) outcome.conflicted_image_ids.push_back(id.to_string());
          outcome.was_fast_forward = pass.fast_forward;
          outcome.mask_files_copied = masks.files_copied;
          outcome.generation_id = generation;
          return outcome;
        }
      });
}

// The publishing flag is made once, outside the attempts, so a write begun in one attempt stays
// known to the retry in the later ones.
void push_to_remote(jobs::Report& job, const SyncRequest& request, const RetrySleep& sleep) {
  emit(job.app(), progress_event(job.id(), SyncPhase::Planning));
  auto publishing = std::make_shared<std::atomic<bool>>(false);
  Attempt<PushOutcome> result = with_operation_retry<PushOutcome>(
      request.attempts, [&] { return push_once(job.app_ptr(), job.state_ptr(), job.id(), job.cancel_flag(), request, publishing); },
      *publishing, *job.cancel_flag(), sleep);
  if (!result) return finish(job, SyncJobEvent{job.id(), SyncJobEvent::Failed{std::move(result.error())}});
  if (!*result) return finish(job, SyncJobEvent{job.id(), SyncJobEvent::Cancelled{0, 0}});
  // Called before the final event, so the corpus is handed over before listeners hear that the
  // send is done. A fast-forward sent the local corpus unchanged and has nothing to take in.
  if (!(*result)->was_fast_forward) adopt_synced_corpus(job.state(), job.id());
  finish(job, SyncJobEvent{job.id(), SyncJobEvent::Pushed{std::move(**result)}});
}

namespace {

Outcome handle_push(Invocation& in) { return handle_exchange(in, kPushNotMirroredMessage, &push_to_remote); }

}  // namespace

void register_push_commands(CommandTable& table) {
  table.add(CommandEntry{kPush, Kind::JobStart, SpanFields::plain(), &handle_push});
}

}  // namespace kestrova::desktop::commands::sync
