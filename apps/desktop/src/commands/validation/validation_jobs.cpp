/*
 * Runs a validation scan as a background job. The start copies the open project under its lock and
 * hands the copy to the job, which scans without holding that lock. The job then takes the lock
 * again, checks that the same project is still open and merges the new hashes and stamps into it.
 * Findings are stored and reported after the lock is released.
 */
#include "commands/validation/validation_jobs.hpp"

#include <utility>
#include <vector>

#include "kestrova/platform/log.hpp"
#include "kestrova/platform/parallel.hpp"
#include "kestrova/platform/time.hpp"

namespace kestrova::desktop::commands::validation_jobs {
namespace {

using validation::ScanSnapshot;
namespace scan = validator::scan;

domain::ErrorEnvelope job_failure(std::string_view code, std::string_view message) {
  return domain::ErrorEnvelope::make(std::string(code), std::string(message));
}

// Path components with the empty ones (a trailing separator) left out.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  // "/data/p/" iterates as "/", "data", "p" and an empty part, which is dropped here.
  std::vector<std::filesystem::path> out;
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

// Compares the text only: links and ".." are not resolved.
bool same_root(const std::filesystem::path& a, const std::filesystem::path& b) { return components(a) == components(b); }

void run_job(jobs::Report& job, ScanSnapshot snapshot, const JobOptions& options) {
  const std::uint64_t total = snapshot.images.size();
  // Id and root are kept aside for the check after the scan, since the run uses the snapshot up.
  const domain::ProjectId project_id = snapshot.project_id;
  const std::filesystem::path scanned_root = snapshot.root;
  job.note("progress", job.progress_fields(scan::kPhaseHashing, 0, total));
  job.set_throttle(jobs::ProgressThrottle(options.clock, std::string(scan::kPhaseHashing)));
  auto result = std::move(snapshot).run(job.controls(), options.hash);
  // A cancel arrives as an error too, so it must be told apart before the general failure below.
  if (!result && result.error().code == scan::kCancelledCode) return job.cancel();
  if (!result) return job.fail(std::move(result.error()));
  std::filesystem::path root;
  {
    auto open = job.state().open_project.lock_recover();
    // The project may have been closed or replaced during the scan. The root is compared as well
    // as the id, so a project with the same id in another folder does not receive these hashes.
    if (!*open || (*open)->project.project_id != project_id || !same_root((*open)->root, scanned_root)) {
      open.release();
      return job.fail(job_failure(kProjectClosedCode, kProjectClosedMessage));
    }
    editing::OpenProject& project = **open;
    // Only the entries the scan renewed are overwritten; the others stay as they are.
    for (auto& [id, hash] : result->new_hashes) project.content_hashes.insert_or_assign(id, std::move(hash));
    for (auto& [id, stamp] : result->new_stamps) project.hash_stamps.insert_or_assign(id, stamp);
    root = project.root;
  }
  Json findings;
  // The write waits on the disk; the event's value is made meanwhile.
  platform::parallel::run_both([&] { scan::persist_findings(root, result->findings); },
                               [&] { findings = scan::findings_to_json(result->findings); });
  Json fields = Json::object();
  fields["findings"] = std::move(findings);
  fields["ranAt"] = platform::time::format_rfc3339(platform::time::now());
  job.finish("completed", std::move(fields));
}

Outcome start(const std::shared_ptr<run::AppHandle>& app, const std::shared_ptr<state::AppState>& state) {
  // Declared outside the block so that the copy outlives the lock, which is released before the
  // job starts.
  std::optional<ScanSnapshot> snapshot;
  {
    auto open = state->open_project.lock_recover();
    if (!*open) return job_failure(kNoProjectCode, kNoProjectMessage);
    snapshot = validation::take_snapshot(**open);
  }
  return jobs::start(app, state, kKind, [snapshot = std::move(*snapshot)](jobs::Report& job) mutable {
    run_job(job, std::move(snapshot));
  });
}

}  // namespace kestrova::desktop::commands::validation_jobs
