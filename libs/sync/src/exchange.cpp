#include "kestrova/sync/exchange.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "kestrova/platform/log.hpp"
#include "kestrova/platform/parallel.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/reachability.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "kestrova/sync/adoption.hpp"
#include "kestrova/sync/errors.hpp"
#include "kestrova/sync/interrupted.hpp"
#include "kestrova/sync/masks.hpp"
#include "kestrova/sync/merge.hpp"
#include "kestrova/sync/progress.hpp"
#include "kestrova/sync/remote_checks.hpp"
#include "kestrova/sync/side_files.hpp"

namespace kestrova::sync {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;
namespace reach = project_store::reachability;
namespace ws = project_store::workspace;
using domain::ErrorEnvelope;
using WriteStarted = std::shared_ptr<std::atomic<bool>>;

bool changes_local_corpus(const ExchangeOutcome& outcome) {
  if (const auto* pushed = std::get_if<PushOutcome>(&outcome)) return !pushed->was_fast_forward;
  return std::get<RefreshOutcome>(outcome).needs_reload;
}

namespace {

std::expected<std::optional<std::string>, ErrorEnvelope> manifest_id(const fs::path& root) {
  auto manifest = ws::read_generation_manifest(root);
  if (!manifest) return sync_failure(kRemoteReadFailedCode, manifest.error().to_string());
  if (!*manifest) return std::optional<std::string>{};
  return std::optional<std::string>((*manifest)->generation_id);
}

std::string_view unreachable_message(Exchange kind) {
  return kind == Exchange::Push ? kPushUnreachableMessage : kRefreshUnreachableMessage;
}

std::unexpected<ErrorEnvelope> unreachable(Exchange kind) {
  return sync_failure(kUnreachableCode, std::string(unreachable_message(kind)));
}

// A share without a project file, told from one where something else stands in its place (a
// folder, a pipe, a link out), which the read names, as an open of the folder names it.
std::expected<void, ErrorEnvelope> missing_project(Exchange kind, const SyncRequest& request) {
  auto read = reach::run_on_share<std::optional<std::string>>(request.remote_root, request.deadline, [root = request.remote_root] {
    auto file = project_store::project::open_project(root);
    return file ? std::nullopt : std::optional<std::string>(file.error().to_string());
  });
  if (!read) return unreachable(kind);
  if (*read) return sync_failure(kRemoteReadFailedCode, std::move(**read));
  return sync_failure(kRemoteMissingCode, std::string(kRemoteMissingMessage));
}

// The probe before a share is touched: only a folder that still holds a project is read.
std::expected<void, ErrorEnvelope> probe(Exchange kind, const SyncRequest& request) {
  switch (reach::probe(request.remote_root, request.deadline)) {
    case reach::Reachability::Unreachable: return unreachable(kind);
    case reach::Reachability::Missing: return missing_project(kind, request);
    case reach::Reachability::Available: break;
  }
  return {};
}

// The copy's side, both on this machine: its manifest and the corpus that very manifest names
// (the manifest is read once), with the baseline read beside them.
struct LocalSide {
  std::optional<ws::GenerationManifest> manifest;
  ws::Corpus corpus;
  mirror::Baseline baseline;
};

std::expected<LocalSide, ErrorEnvelope> read_local_side(const fs::path& app_data, const SyncRequest& request) {
  std::optional<std::expected<std::optional<ws::GenerationManifest>, project_store::ProjectStoreError>> manifest;
  std::optional<std::expected<std::optional<ws::Corpus>, project_store::ProjectStoreError>> corpus;
  LocalSide side;
  platform::parallel::run_both(
      [&] {
        manifest = ws::read_generation_manifest(request.local_root);
        if (!*manifest) return;
        if (**manifest) {
          auto named = ws::read_generation(request.local_root, ***manifest);
          if (named)
            corpus.emplace(std::in_place, std::move(*named));
          else
            corpus.emplace(std::unexpect, std::move(named.error()));
        } else {
          corpus = ws::read_materialized(request.local_root);  // the older layout, or none
        }
      },
      [&] { side.baseline = mirror::read_baseline(app_data, request.project); });
  if (!*manifest) return sync_failure(kLocalReadFailedCode, manifest->error().to_string());
  if (!*corpus) return sync_failure(kLocalReadFailedCode, corpus->error().to_string());
  side.manifest = std::move(**manifest);
  if (**corpus) side.corpus = std::move(***corpus);
  return side;
}

// The caller's progress while the share call is still waited for; "publishing" marks the write.
platform::work::Controls share_controls(const platform::work::Controls& outer, std::function<bool()> cancelled,
                                        const std::shared_ptr<GiveUp>& gave_up, const WriteStarted& write_started) {
  return {std::move(cancelled), [outer, gave_up, write_started](const platform::work::Progress& p) {
            gave_up->unless_given_up([&] {
              if (p.phase == to_text(SyncPhase::Publishing)) write_started->store(true);
              outer.progress(p);
            });
          }};
}

// Who made the work that comes in: what the team list and the activity read in the copy.
void bring_in_audits(const fs::path& app_data, const SyncRequest& request) {
  if (auto brought = bring_in_other_audits(app_data, request.remote_root, request.local_root); !brought)
    platform::log::warn(kLogTarget, kAuditBringInWarning, {{"error", brought.error().to_string()}});
}

// The end both directions share once the merge is made: the merge adopted here, what differs
// between the two, the baseline both sides now agree on, the link's record of `generation`, and
// the baseline marked unverified when anything stayed apart.
struct ExchangeEnd {
  Exchange kind;
  const fs::path& app_data;
  const SyncRequest& request;
  const SyncMerge& merge;
  const std::vector<domain::ImageRecord>& share_images;  // what the share holds once this ends
  const mirror::Baseline& baseline;
  const mirror::MirrorLink& link;
  const std::optional<std::string>& generation;
  bool write_generation = true;
  const platform::work::Controls& controls;
  const GiveUp& gave_up;
};

std::expected<LocalAdoption, ErrorEnvelope> finish_exchange(const ExchangeEnd& end) {
  const SyncRequest& request = end.request;
  auto adopted = adopt_merge_locally(end.app_data, request.project, request.local_root, request.remote_root,
                                     end.merge, end.controls, end.write_generation);
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  if (end.kind == Exchange::Push) {
    replicate_review_sets(request.local_root, request.remote_root);
    replicate_export_history(request.local_root, request.remote_root);
    if (auto sent = replicate_audit(end.app_data, request.local_root, request.remote_root); !sent)
      platform::log::warn(kLogTarget, kAuditSendWarning, {{"error", sent.error().to_string()}});
    bring_in_audits(end.app_data, request);
  } else if (end.gave_up.given_up()) {
    return unreachable(end.kind);
  }
  if (auto written = mirror::write_baseline_revisions(
          end.app_data, request.project, SyncMerge::agreed(end.merge.conflicts, end.share_images, end.baseline));
      !written)
    return sync_failure(kBaselineWriteFailedCode, written.error().to_string());
  // A send reads the record again, so that a mode switched during it stays.
  auto recorded = end.kind == Exchange::Push
                      ? mirror::record_push(end.app_data,
                                            mirror::mirror_for_project(end.app_data, request.project).value_or(end.link),
                                            end.generation)
                      : mirror::finish_pull(end.app_data, end.link, end.generation);
  if (!recorded) return sync_failure(kMirrorWriteFailedCode, recorded.error().to_string());
  if (!end.merge.conflicts.empty() || !adopted->complete) {
    if (auto marked = mirror::mark_baseline_unverified(end.app_data, request.project); !marked)
      return sync_failure(kMirrorWriteFailedCode, marked.error().to_string());
  }
  return std::move(*adopted);
}

std::vector<std::string> id_texts(const std::vector<domain::ImageId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.to_string());
  return out;
}

struct Pass {
  SyncMerge merge;
  bool fast_forward = false;
  std::optional<std::string> based_on;  // the shared folder's generation the merge was made with
  mirror::Baseline baseline;
  mirror::MirrorLink link;
  std::optional<ws::GenerationManifest> local_manifest;  // the copy's generation merged from
  bool finishes_interrupted = false;                     // the baseline takes in a cut-off send's work
};

// A send's steps up to the merge: only reads.
Attempt<Pass> prepare_push(const fs::path& app_data, const SyncRequest& request) {
  auto link = mirror::mirror_for_project(app_data, request.project);
  if (!link) return sync_failure(kNoMirrorCode, std::string(kNoMirrorMessage));
  auto local = read_local_side(app_data, request);
  if (!local) return std::unexpected(std::move(local.error()));
  auto based_on = manifest_id(request.remote_root);
  if (!based_on) return std::unexpected(std::move(based_on.error()));
  Pass pass;
  pass.link = std::move(*link);
  pass.based_on = std::move(*based_on);
  pass.fast_forward = pass.based_on && pass.link.baseline_generation_id == pass.based_on &&
                      pass.link.baseline_verified &&
                      project_store::conflicts::read_conflicts(app_data, request.project).empty();
  pass.baseline = std::move(local->baseline);
  pass.local_manifest = std::move(local->manifest);
  ws::Corpus mine = std::move(local->corpus);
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
  if (auto finished = finish_interrupted_send(pass.baseline, pass.link, pass.based_on, request.local_root,
                                              pass.local_manifest, mine, theirs)) {
    pass.baseline = std::move(*finished);
    pass.finishes_interrupted = true;
  }
  pass.merge = merge_for_sync(mine.images, mine.annotations, theirs.images, theirs.annotations, pass.baseline);
  return pass;
}

Attempt<PushOutcome> push_once(const fs::path& app_data, const SyncRequest& request,
                               const platform::work::Controls& outer, const WriteStarted& publishing) {
  auto gave_up = std::make_shared<GiveUp>();
  // Set while the manifest may be replaced: a deadline passed then leaves the send's outcome open.
  auto moving_manifest = std::make_shared<std::atomic<bool>>(false);
  auto answer = on_share<std::optional<PushOutcome>>(
      request.remote_root, request.deadline, kPushUnreachableMessage, gave_up,
      [outer, request, publishing, gave_up, moving_manifest, app_data]() -> Attempt<PushOutcome> {
        const platform::work::Controls controls = share_controls(outer, [] { return false; }, gave_up, publishing);
        const auto report = [&](SyncPhase phase) { controls.progress({.phase = to_text(phase)}); };
        for (int pass_number = 0;; ++pass_number) {
          if (auto reached = probe(Exchange::Push, request); !reached) return std::unexpected(std::move(reached.error()));
          if (auto same = same_project_on_share(request.remote_root, request.project); !same)
            return std::unexpected(std::move(same.error()));
          if (pass_number == 0) report(SyncPhase::Merging);
          auto prepared = prepare_push(app_data, request);
          if (!prepared) return std::unexpected(std::move(prepared.error()));
          Pass& pass = **prepared;
          if (pass_number == 0) {
            if (outer.cancelled()) return std::optional<PushOutcome>{};
            report(SyncPhase::Publishing);
          }
          if (gave_up->given_up()) return unreachable(Exchange::Push);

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
          if (!masks.complete) return sync_failure(kMaskCopyFailedCode, std::string(kMaskCopyFailedMessage));
          // The cut-off send's rows are kept before its record is replaced by this send's.
          if (pass.finishes_interrupted) {
            if (auto kept = mirror::write_baseline_revisions(app_data, request.project, pass.baseline); !kept)
              return sync_failure(kBaselineWriteFailedCode, kept.error().to_string());
          }
          // Known before the manifest moves, so that a send cut off after it is finished by the next.
          mirror::MirrorLink pending = mirror::mirror_for_project(app_data, request.project).value_or(pass.link);
          const std::optional<mirror::PendingPush> earlier = pending.pending_push;
          pending.pending_push = mirror::PendingPush{generation_text.generation_id, pass.local_manifest};
          if (auto noted = mirror::write_link(app_data, pending); !noted)
            return sync_failure(kMirrorWriteFailedCode, noted.error().to_string());
          moving_manifest->store(true);
          auto published = ws::write_prepared_over(request.remote_root, generation_text, pass.based_on);
          // A failure may have come after the manifest moved: the note stays, and does no harm
          // otherwise, as no share ever reaches the generation it names.
          if (!published) return sync_failure(kRemoteWriteFailedCode, published.error().to_string());
          if (!*published) {
            // Another device's send came first and nothing of this one was published.
            moving_manifest->store(false);
            pending.pending_push = earlier;
            (void)mirror::write_link(app_data, pending);
            if (auto last = lost_race()) return std::move(*last);
            continue;
          }
          ws::prune_generations(request.remote_root);

          // The generation this send published, not whatever the manifest names by now: another
          // device's send may already have replaced it, and its changes must still come in.
          const std::optional<std::string> generation = *published;
          auto adopted = finish_exchange({.kind = Exchange::Push,
                                          .app_data = app_data,
                                          .request = request,
                                          .merge = pass.merge,
                                          .share_images = pass.merge.images,
                                          .baseline = pass.baseline,
                                          .link = pass.link,
                                          .generation = generation,
                                          .write_generation = !pass.fast_forward,
                                          .controls = controls,
                                          .gave_up = *gave_up});
          if (!adopted) return std::unexpected(std::move(adopted.error()));
          PushOutcome outcome;
          outcome.conflicted_image_ids = id_texts(pass.merge.conflicted_ids());
          outcome.was_fast_forward = pass.fast_forward;
          outcome.mask_files_copied = masks.files_copied;
          outcome.generation_id = generation;
          return outcome;
        }
      });
  // The share may still take the new manifest after this stops waiting: the next refresh tells.
  if (!answer && answer.error().code == kUnreachableCode && moving_manifest->load())
    return sync_failure(kUnreachableCode, std::string(kPushOutcomeUnknownMessage));
  return answer;
}

Attempt<RefreshOutcome> refresh_once(const fs::path& app_data, const SyncRequest& request,
                                     const platform::work::Controls& outer, const WriteStarted& write_started) {
  if (auto reached = probe(Exchange::Refresh, request); !reached) return std::unexpected(std::move(reached.error()));
  auto link = mirror::mirror_for_project(app_data, request.project);
  if (!link) return sync_failure(kNoMirrorCode, std::string(kNoMirrorMessage));

  auto gave_up = std::make_shared<GiveUp>();
  // Every read of the shared folder and every copy from it runs under the share deadline.
  return on_share<std::optional<RefreshOutcome>>(
      request.remote_root, request.deadline, kRefreshUnreachableMessage, gave_up,
      [outer, request, write_started, gave_up, app_data, link = std::move(*link)]() -> Attempt<RefreshOutcome> {
        const auto stop = [&] { return outer.cancelled() || gave_up->given_up(); };
        if (auto same = same_project_on_share(request.remote_root, request.project); !same)
          return std::unexpected(std::move(same.error()));
        auto manifest = ws::read_generation_manifest(request.remote_root);
        if (!manifest) return sync_failure(kRemoteReadFailedCode, manifest.error().to_string());
        // An answer that came too late writes nothing, not even the side files.
        if (gave_up->given_up()) return unreachable(Exchange::Refresh);
        RefreshOutcome outcome;
        outcome.review_sets_updated = replicate_review_sets(request.remote_root, request.local_root);
        replicate_export_history(request.remote_root, request.local_root);
        bring_in_audits(app_data, request);
        if (*manifest && link.baseline_generation_id == (*manifest)->generation_id && link.baseline_verified) {
          outcome.already_current = true;
          return outcome;
        }
        const platform::work::Controls controls = share_controls(outer, stop, gave_up, write_started);
        controls.progress({.phase = to_text(SyncPhase::Merging)});
        auto local = read_local_side(app_data, request);
        if (!local) return std::unexpected(std::move(local.error()));
        auto remote = ws::read_materialized(request.remote_root);
        if (!remote) return sync_failure(kRemoteReadFailedCode, remote.error().to_string());
        const ws::Corpus& mine = local->corpus;
        const ws::Corpus theirs = *remote ? std::move(**remote) : ws::Corpus{};
        std::optional<std::string> generation;
        if (*manifest) generation = (*manifest)->generation_id;
        mirror::Baseline baseline = std::move(local->baseline);
        if (auto finished = finish_interrupted_send(baseline, link, generation, request.local_root, local->manifest,
                                                    mine, theirs))
          baseline = std::move(*finished);
        const SyncMerge merged = merge_for_sync(mine.images, mine.annotations, theirs.images, theirs.annotations, baseline);
        if (stop()) return std::optional<RefreshOutcome>{};

        controls.progress({.phase = to_text(SyncPhase::Publishing)});
        auto adopted = finish_exchange({.kind = Exchange::Refresh,
                                        .app_data = app_data,
                                        .request = request,
                                        .merge = merged,
                                        .share_images = theirs.images,
                                        .baseline = baseline,
                                        .link = link,
                                        .generation = generation,
                                        .controls = controls,
                                        .gave_up = *gave_up});
        if (!adopted) return std::unexpected(std::move(adopted.error()));
        outcome.conflicted_image_ids = id_texts(merged.conflicted_ids());
        outcome.images_fetched = adopted->images_fetched;
        outcome.mask_files_fetched = adopted->mask_files_copied;
        outcome.needs_reload = true;
        return outcome;
      });
}

template <class Outcome>
Attempt<ExchangeOutcome> widened(Attempt<Outcome> attempt) {
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  if (!*attempt) return std::optional<ExchangeOutcome>{};
  return std::optional<ExchangeOutcome>(std::move(**attempt));
}

}  // namespace

Attempt<ExchangeOutcome> run_exchange(Exchange kind, const SyncRequest& request, const fs::path& app_data_dir,
                                      const platform::work::Controls& controls, const RetrySleep& sleep) {
  controls.progress({.phase = to_text(SyncPhase::Planning)});
  // Shared with the attempt's share thread, which may outlive a deadline.
  auto write_started = std::make_shared<std::atomic<bool>>(false);
  return with_operation_retry<ExchangeOutcome>(
      request.attempts,
      [&]() -> Attempt<ExchangeOutcome> {
        if (kind == Exchange::Push) return widened(push_once(app_data_dir, request, controls, write_started));
        return widened(refresh_once(app_data_dir, request, controls, write_started));
      },
      *write_started, [&] { return controls.cancelled(); }, sleep);
}

}  // namespace kestrova::sync
