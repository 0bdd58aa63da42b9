// The download job: the engine's download, its plan and throttled progress as events.

#include <algorithm>

#include "commands/sync/events.hpp"
#include "commands/sync/probe.hpp"
#include "commands/sync/pull.hpp"

namespace kestrova::desktop::commands::sync {

namespace {

void send(jobs::Report& job, decltype(SyncJobEvent::kind) kind, bool final) {
  job.send(SyncJobEvent{job.id(), std::move(kind)}.to_json(), final);
}

}  // namespace

// The counters live in this frame and the callbacks hold them by reference, so everything download
// calls must run before run_pull returns. The total stays 0 until the planned callback has set it.
void run_pull(jobs::Report& job, const PullRequest& request) {
  const std::filesystem::path& app_data = job.state().app_data_dir;
  const std::string_view copying = to_text(SyncPhase::Copying);
  std::uint64_t total = 0;
  std::uint64_t done_at_last_event = 0;
  const platform::work::Controls controls{
      [&] { return job.cancel_flag()->load(); },
      [&](const platform::work::Progress& p) {
        // The event is built only if job.progress calls the builder, so done_at_last_event follows
        // the built events and not each report; a cancelled job shows that count.
        job.progress(copying, p.done, total, [&] {
          done_at_last_event = p.done;
          Json event =
              SyncJobEvent{job.id(), SyncJobEvent::Progress{SyncPhase::Copying, p.done, total, p.bytes, std::nullopt}}
                  .to_json();
          event.erase("type");
          event.erase("jobId");
          return event;
        });
      }};
  const auto planned = [&](const DownloadPlan& plan) {
    total = plan.files_total;
    send(job, SyncJobEvent::Planned{plan.files_total, plan.image_count}, false);
    // Integer division gives 0 when the plan has fewer files than kProgressReports; the floor of 1
    // keeps the step from being zero for small or empty plans.
    job.set_throttle(jobs::ProgressThrottle(jobs::monotonic_now, std::string(copying), {},
                                            std::max<std::uint64_t>(total / kProgressReports, 1)));
  };
  auto downloaded = download(request, app_data, probe_deadline(app_data), controls, planned);
  if (!downloaded) return job.fail(std::move(downloaded.error()));
  // An empty result without an error means the download stopped for a cancel, so it is no failure.
  if (!*downloaded) return send(job, SyncJobEvent::Cancelled{done_at_last_event, total}, true);
  send(job,
       SyncJobEvent::Completed{(*downloaded)->local_root, (*downloaded)->files_copied, (*downloaded)->files_skipped,
                               (*downloaded)->bytes_copied},
       true);
}

}  // namespace kestrova::desktop::commands::sync
