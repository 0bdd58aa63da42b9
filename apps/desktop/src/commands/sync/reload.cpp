/*
 * Swaps the open project for one rebuilt from its folder after a sync has written there. A small
 * fingerprint of the open project is taken under the lock, the slow disk reads run without the
 * lock, and the fingerprint is compared again under the lock just before the swap. If anything it
 * compares has moved, the rebuilt project is dropped and the session stays as it was. Failures end
 * in a log line, since the function returns nothing to its caller.
 */
#include "commands/sync/reload.hpp"

#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <limits>
#include <optional>

#include "commands/project/local_index.hpp"
#include "commands/project/open.hpp"
#include "commands/project/prepare.hpp"
#include "commands/project/summary.hpp"
#include "commands/sync/engine.hpp"
#include "commands/sync/guards.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::desktop::commands::sync {
namespace fs = std::filesystem;
namespace log = platform::log;

namespace {

std::string shown(const fs::path& p) { return platform::utf8::lossy(p.native()); }

// What must not change between the first look at the open project and the swap: every edit
// adds an undo step (a new last entry) and marks the project changed.
struct Session {
  domain::ProjectId project_id;
  fs::path root;
  std::optional<fs::path> remote_root;
  editing::SyncMode sync_mode = editing::SyncMode::Direct;
  std::uint64_t commit_count = 0;
  std::uint64_t history_bytes = 0;
  std::size_t undo = 0;
  std::size_t redo = 0;
  // Address of the newest undo entry, compared but never dereferenced. It is null when the undo
  // stack is empty.
  const void* last_undo = nullptr;
  std::size_t dirty = 0;
  std::size_t conflicted = 0;
  std::size_t pending = 0;
  bool unsaved = false;

  // Reads through the live project, so callers hold the open-project lock while it runs. The
  // initializers follow the declaration order of the fields, and a new field must keep that order.
  static Session of(const editing::OpenProject& p) {
    return Session{p.project.project_id,
                   p.root,
                   p.remote_root,
                   p.sync_mode,
                   p.commit_count,
                   p.history_bytes,
                   p.undo.size(),
                   p.redo.size(),
                   p.undo.empty() ? nullptr : static_cast<const void*>(&p.undo.back()),
                   p.dirty_images.size(),
                   p.conflicted_images.size(),
                   p.pending_conflicts.size(),
                   p.has_uncommitted_changes};
  }
  // Takes a second fingerprint and compares it with this one. Replacing one undo step with another
  // leaves the count at, say, 3, which is why the entry's address is compared as well as the stack
  // size.
  bool same_as(const editing::OpenProject& p) const {
    const Session now = of(p);
    return now.project_id == project_id && now.root == root && now.commit_count == commit_count &&
           now.history_bytes == history_bytes && now.undo == undo && now.redo == redo &&
           now.last_undo == last_undo && now.dirty == dirty && now.conflicted == conflicted &&
           now.pending == pending && now.unsaved == unsaved;
  }
};

// Builds a complete project from disk without touching the open one, so an error at any step
// leaves nothing to roll back. The session supplies what is carried over rather than read from the
// folder: the shared-folder link, the sync mode and the commit count.
std::expected<editing::OpenProject, domain::ErrorEnvelope> reload(state::AppState& state, const Session& session) {
  auto file = project_store::project::open_project(session.root);
  if (!file) return sync_failure(project::kOpenFailed, file.error().to_string());
  if (!*file)
    return sync_failure(project::kOpenFailed, fmt::format(fmt::runtime(kReloadUnreadableMessage), shown(session.root)));
  project_store::project::ProjectFile project_file = std::move(**file);
  // A copy with a shared folder is read straight from its files; a project without one goes
  // through the corpus cache kept for its id in the app data folder.
  auto corpus = session.remote_root
                    ? project_store::workspace::read_materialized(session.root)
                    : project_store::workspace::read_materialized_cached(
                          session.root, project::corpus_cache_dir(state.app_data_dir, project_file.project_id));
  if (!corpus) return sync_failure(project::kMaterializedReadFailed, corpus.error().to_string());
  // A folder without a corpus is not an error: the project opens with no images or annotations.
  project_store::workspace::Corpus records = *corpus ? std::move(**corpus) : project_store::workspace::Corpus{};
  project_store::events::backfill_approval_times(session.root, records.images);
  // Review sets that yield no value become the empty set, so they cannot stop the reload.
  auto review_sets = project_store::review_sets::read_review_sets(session.root)
                         .value_or(project_store::review_sets::ReviewSets::empty());
  // The index is built from the records while they are still here; the calls below move them into
  // the project.
  auto index = project::local_project_index(state, session.root, project_file, records.images, records.annotations,
                                            review_sets);
  if (!index) return std::unexpected(std::move(index.error()));
  editing::OpenProject open =
      editing::OpenProject::with_review_sets(session.root, std::move(project_file), std::move(records.images),
                                           std::move(records.annotations), std::move(review_sets))
          .with_index(std::move(*index));
  open.remote_root = session.remote_root;
  open.sync_mode = session.sync_mode;
  open = project::with_pending_conflicts(state, std::move(open));
  // Counts the sync as one more commit, so 4 becomes 5. At the largest 64-bit value the count
  // stays put instead of wrapping to 0.
  open.commit_count = session.commit_count == std::numeric_limits<std::uint64_t>::max() ? session.commit_count
                                                                                         : session.commit_count + 1;
  return open;
}

}  // namespace

void adopt_synced_corpus(state::AppState& state, std::string_view job_id, const std::function<void()>& before_swap) {
  if (!guard_no_unsaved_edits(state)) {
    log::info(kLogTarget, kKeptSessionInfo, {{"job_id", std::string(job_id)}});
    return;
  }
  std::optional<Session> session;
  {
    // The lock is released at the end of this block, so editing can go on during the reads.
    auto open = state.open_project.lock_recover();
    if (open->has_value()) session = Session::of(**open);
  }
  if (!session) {
    log::warn(kLogTarget, kReloadFailedWarning, {{"job_id", std::string(job_id)}, {"error", std::string(kReloadNotOpenMessage)}});
    return;
  }
  auto fresh = reload(state, *session);
  if (!fresh) {
    log::warn(kLogTarget, kReloadFailedWarning, {{"job_id", std::string(job_id)}, {"error", fresh.error().message}});
    return;
  }
  if (before_swap) before_swap();
  // Held from the comparison through the assignment, so no edit can slip in between the two.
  auto open = state.open_project.lock_recover();
  // Editing takes no sync slot: what changed during the reload stays, and the next sync reloads.
  if (!open->has_value() || !session->same_as(**open)) {
    log::info(kLogTarget, kKeptSessionInfo, {{"job_id", std::string(job_id)}});
    return;
  }
  *open = std::move(*fresh);
}

}  // namespace kestrova::desktop::commands::sync
