// The download job: the record "inProgress" first, then the plan, the parallel copy with its
// progress events, the read-back, the baseline, and the record "complete" last.

#include <fmt/format.h>

#include "commands/sync/events.hpp"
#include "commands/sync/probe.hpp"
#include "commands/sync/pull.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"
#include "kestrova/project_store/mirror_execute.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::desktop::commands::sync {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;

namespace {

void fail(jobs::Report& job, std::string_view code, std::string message) {
  job.fail(error::CommandError::make(std::string(code), std::move(message)));
}

void send(jobs::Report& job, decltype(SyncJobEvent::kind) kind, bool final) {
  job.send(SyncJobEvent{job.id(), std::move(kind)}.to_json(), final);
}

// The read-back of the copy: its corpus, or why it cannot be opened.
std::expected<project_store::workspace::Corpus, std::string> read_back(const fs::path& local_root,
                                                                      std::uint64_t image_count) {
  auto corpus = project_store::workspace::read_materialized(local_root);
  if (!corpus) return std::unexpected(corpus.error().to_string());
  if (!*corpus) return std::unexpected(std::string(kNoImageList));
  if ((*corpus)->images.size() != image_count)
    return std::unexpected(fmt::format(fmt::runtime(kImageCountDiffers), (*corpus)->images.size(), image_count));
  return std::move(**corpus);
}

}  // namespace

void run_pull(jobs::Report& job, const PullRequest& request) {
  const fs::path& app_data = job.state().app_data_dir;
  const std::string local_text = platform::utf8::lossy(request.local_root.native());

  auto link = mirror::begin_pull(app_data, request.project, request.remote_root, local_text,
                                 mirror::mirror_for_project(app_data, request.project), probe_deadline(app_data));
  if (!link) return fail(job, kMirrorConflictCode, link.error().to_string());

  auto plan = mirror::plan_pull(fs::path(request.remote_root), request.local_root);
  if (!plan) return fail(job, kPlanFailedCode, plan.error().to_string());
  const std::uint64_t total = plan->items.size();
  send(job, SyncJobEvent::Planned{total, plan->image_count}, false);

  std::uint64_t swept = 0;
  mirror::clean_partials::sweep(request.local_root, swept);

  const std::string_view copying = to_text(SyncPhase::Copying);
  job.set_throttle(jobs::ProgressThrottle(jobs::monotonic_now, std::string(copying), {},
                                          std::max<std::uint64_t>(total / kProgressReports, 1)));
  std::uint64_t done_at_last_event = 0;
  const auto progress = [&](std::uint64_t done, std::uint64_t, std::uint64_t bytes, const mirror::ItemOutcome&) {
    job.progress(copying, done, total, [&] {
      done_at_last_event = done;
      Json event = SyncJobEvent{job.id(), SyncJobEvent::Progress{SyncPhase::Copying, done, total, bytes, std::nullopt}}.to_json();
      event.erase("type");
      event.erase("jobId");
      return event;
    });
  };
  auto copied = mirror::execute_pull(*plan, request.local_root, request.attempts, request.deep,
                                     [&] { return job.cancel_flag()->load(); }, progress);
  if (!copied) {
    if (copied.error().is<mirror::PullError::Cancelled>())
      return send(job, SyncJobEvent::Cancelled{done_at_last_event, total}, true);
    return fail(job, kCopyFailedCode, copied.error().to_string());
  }

  std::optional<std::string> generation;
  if (plan->manifest) generation = plan->manifest->generation_id;
  auto corpus = read_back(request.local_root, plan->image_count);
  if (!corpus) return fail(job, kCopyUnreadableCode, fmt::format(fmt::runtime(kCopyUnreadableMessage), corpus.error()));

  // Conflict records of an earlier copy no longer apply.
  (void)mirror::remove_tree(project_store::conflicts::conflicts_dir(app_data, request.project));
  std::vector<mirror::BaselineEntry> rows;
  rows.reserve(corpus->images.size());
  for (const domain::ImageRecord& image : corpus->images) rows.push_back({image.id, image.revision});
  if (auto written = mirror::write_baseline_rows(app_data, request.project, rows); !written)
    return fail(job, kBaselineWriteFailedCode, written.error().to_string());
  if (auto finished = mirror::finish_pull(app_data, std::move(*link), std::move(generation)); !finished)
    return fail(job, kMirrorWriteFailedCode, finished.error().to_string());
  send(job, SyncJobEvent::Completed{local_text, copied->completed - copied->skipped, copied->skipped, copied->bytes}, true);
}

}  // namespace kestrova::desktop::commands::sync
