/*
 * Turns a folder path into the open project, or into an answer saying what the folder needs first.
 * The job from start_open_job calls project_open_from, which reads the folder on a share thread,
 * builds the editing project and its index in memory, adds pending conflicts and only then moves
 * the result into state.open_project. finish_open_job turns the returned value into the job's last
 * event. A stage that fails returns before that shared slot is touched, so the project open until
 * then stays in place.
 */
#include "commands/project/open.hpp"

#include <exception>

#include <fmt/format.h>

#include "commands/images/refresh.hpp"
#include "commands/project/folder_read.hpp"
#include "commands/project/local_index.hpp"
#include "commands/project/jobs.hpp"
#include "commands/share_wait.hpp"
#include "commands/sync/probe.hpp"
#include "commands/sync/pull.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "kestrova/sync/errors.hpp"

namespace kestrova::desktop::commands::project {
namespace fs = std::filesystem;
using domain::ErrorEnvelope;

namespace {

// A read of the folder as its share thread ends it: what it gave, or what it threw (thrown again
// on the caller's thread, as if the read had run there).
template <class T>
using Attempt = std::variant<T, std::exception_ptr>;

// Separates the ways a read can end without a value: a wait that ends early becomes an error
// envelope, an exception is rethrown. When T is itself an expected, the read's own error stays
// inside it, so the caller has two levels to test.
template <class T, class Read>
std::expected<T, ErrorEnvelope> read_on_share(state::AppState& state, std::chrono::nanoseconds deadline,
                                              const CancelCheck& cancelled, const std::string& path, Read read) {
  // An empty cancelled counts as never cancelled; the end of the process stops the wait either
  // way.
  const std::function<bool()> stopped = [&] { return state.ending.load() || (cancelled && cancelled()); };
  auto attempt = share_wait::run<Attempt<T>>(state.share_gate, fs::path(path), deadline, stopped,
                                             [read = std::move(read)](const share_wait::Stop& stop) mutable {
    try {
      return Attempt<T>(read(stop));
    } catch (...) {
      return Attempt<T>(std::current_exception());
    }
  });
  if (!attempt) {
    if (attempt.error() == share_wait::Ended::Cancelled) return std::unexpected(cancelled_error());
    return std::unexpected(ErrorEnvelope::make(std::string(kestrova::sync::kUnreachableCode),
                                               fmt::format(fmt::runtime(sync::kPullUnreachableMessage), path)));
  }
  if (auto* thrown = std::get_if<std::exception_ptr>(&*attempt)) std::rethrow_exception(*thrown);
  return std::move(std::get<T>(*attempt));
}

}  // namespace

std::expected<OpenProjectResult, ErrorEnvelope> project_open_from(const std::string& path, state::AppState& state,
                                                                 const CancelCheck& cancelled) {
  const fs::path root(path);
  // The folder may lie on a share that stops answering: what is read of it is read on a share
  // thread under the share deadline, and a cancel ends the wait at once.
  const auto deadline = sync::probe_deadline(state.app_data_dir);
  // The lambda holds copies of the path and the app-data folder, because the wait can end at the
  // deadline before the read does.
  auto read = read_on_share<std::expected<FolderRead, ErrorEnvelope>>(
      state, deadline, cancelled, path, [path, app_data = state.app_data_dir](const share_wait::Stop& stop) {
        return read_folder(path, app_data, stop);
      });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::unexpected(std::move(read->error()));
  // An OpenProjectResult from the read is already the final answer; only a ProjectRead goes on to
  // be loaded.
  if (auto* answer = std::get_if<OpenProjectResult>(&**read)) return std::move(*answer);
  ProjectRead opened = std::get<ProjectRead>(std::move(**read));

  // Written before the last cancel check, so a cancel noticed on the next line still leaves the
  // entry in the list.
  record_recent_project(state, opened.summary);
  if (cancelled()) return std::unexpected(cancelled_error());

  // Past the last cancel check the open completes, or ends at the share deadline; only the end of
  // the process stops the wait.
  auto extras = read_on_share<FolderExtras>(
      state, deadline, {}, path,
      [root](const share_wait::Stop&) { return read_folder_extras(root); });
  if (!extras) return std::unexpected(std::move(extras.error()));
  if (!extras->generation) return std::unexpected(std::move(extras->generation.error()));
  // Each image's list is made as its annotations are parsed; the index, when it must be built
  // again, reads them there.
  editing::OpenProject open = editing::OpenProject::from_grouped(root, std::move(opened.project), std::move(opened.records),
                                                                 std::move(extras->review_sets), std::move(opened.maps));
  // Takes the project, records and review sets from open, since opened and extras gave them up by
  // move above.
  auto index = local_project_index_from_lists(
      state, *extras->generation, open.project, open.image_records,
      [&](const project_store::index::AnnotationVisit& visit) {
        for (const auto& [image, list] : open.annotations_by_image) visit(list);
      },
      open.review_sets);
  if (!index) return std::unexpected(std::move(index.error()));
  open = std::move(open).with_index(std::move(*index));
  // remote_root must be set before with_pending_conflicts, which returns early without it. The
  // index is attached earlier still, because the conflicted images are written into it.
  if (opened.link) open.remote_root = fs::path(opened.link->remote_root);
  open.sync_mode = opened.summary.sync_mode;
  open = with_pending_conflicts(state, std::move(open));
  {
    // The loading is done by now, so the lock covers just the move.
    auto slot = state.open_project.lock_recover();
    *slot = std::move(open);
  }
  return outcome::AlreadyOpen{std::move(opened.summary)};
}

editing::OpenProject with_pending_conflicts(const state::AppState& state, editing::OpenProject project) {
  if (!project.remote_root) return project;
  const auto& id = project.project.project_id;
  auto records = project_store::conflicts::read_conflicts(state.app_data_dir, id);
  project.conflict_masks_dir = project_store::conflicts::conflict_masks_dir(state.app_data_dir, id);
  for (auto& r : records) {
    // Copied first, since r.image is moved into the PendingConflict below.
    const domain::ImageId image = r.image.id;
    // A record for an image that the project does not have is skipped. Of two records for one
    // image, the later replaces the earlier.
    if (project.record(image) == nullptr) continue;
    project.pending_conflicts.insert_or_assign(
        image, editing::PendingConflict{std::move(r.image), std::move(r.annotations), r.masks_complete});
    project.mark_conflicted(image);
  }
  images::refresh_projection_many(project.take_dirty_projection_snapshot());
  return project;
}

Outcome start_open_job(const std::shared_ptr<run::AppHandle>& app, const std::shared_ptr<state::AppState>& state,
                       std::string path) {
  return project_jobs::start(app, state, [path = std::move(path)](jobs::Report& job) {
    project_jobs::progress(job, "scan", 0, 0, 0);
    if (job.cancelled()) return job.cancel();
    finish_open_job(job, project_open_from(path, job.state(), [&] { return job.cancelled(); }));
  });
}

void finish_open_job(jobs::Report& job, std::expected<OpenProjectResult, ErrorEnvelope> result) {
  const bool opened = result && std::holds_alternative<outcome::AlreadyOpen>(*result);
  // A cancel that arrives after the last check in project_open_from meets an AlreadyOpen result
  // and is reported as openCompleted. The same cancel with a NeedsSetup result ends as cancelled.
  if (job.cancelled() && !opened) return job.cancel();
  if (!result) return job.fail(std::move(result.error()));
  // Sent before finish, so that openCompleted stays the last event.
  project_jobs::index_ready(job);
  job.finish("openCompleted", {{"result", to_json(*result)}});
}

}  // namespace kestrova::desktop::commands::project
