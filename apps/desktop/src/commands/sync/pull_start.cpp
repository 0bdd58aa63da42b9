// sync_pull_start: the checks before a download, in their order, then the queued job.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <exception>

#include "commands/dispatcher.hpp"
#include "commands/sync/commands.hpp"
#include "commands/sync/jobs.hpp"
#include "commands/sync/mirrors.hpp"
#include "commands/sync/probe.hpp"
#include "commands/sync/pull.hpp"
#include "kestrova/platform/ulid.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/mirror_preflight.hpp"
#include "kestrova/project_store/settings.hpp"

namespace kestrova::desktop::commands::sync {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;
using project_store::IoError;

namespace {

project_store::settings::AppSettings read_settings(const fs::path& app) {
  return project_store::settings::read_or_default<project_store::settings::AppSettings>(
      app / project_store::settings::kAppSettingsFileName);
}

// What the preflight learned, handed on so that the settings the budget was checked with are the
// same ones the download request is built from.
struct Preflighted {
  project_store::settings::AppSettings settings;
  domain::ProjectId project;
};

// The shared folder is a project that can be copied, within the copies' budget.
std::expected<Preflighted, domain::ErrorEnvelope> pull_preflight(const fs::path& app, const std::string& remote_root,
                                                               std::chrono::nanoseconds deadline) {
  // Each state but Ready returns its own error in the switch, so the code below it runs for Ready
  // alone.
  const mirror::RemotePreflight found = mirror::preflight(app, fs::path(remote_root), deadline);
  switch (found.state) {
    case mirror::RemoteState::NotInitialized:
      // What stands where the project file belongs is named, as opening the folder names it.
      if (found.project_file_error) return std::unexpected(sync_error(kRemoteReadFailedCode, *found.project_file_error));
      return std::unexpected(sync_error(kNotInitializedCode, fmt::format(fmt::runtime(kNotInitializedMessage), remote_root)));
    case mirror::RemoteState::NeedsRepair:
      return std::unexpected(sync_error(kNeedsRepairCode, fmt::format(fmt::runtime(kNeedsRepairMessage), remote_root)));
    case mirror::RemoteState::Unreachable:
      return std::unexpected(sync_error(kUnreachableCode, fmt::format(fmt::runtime(kPullUnreachableMessage), remote_root)));
    case mirror::RemoteState::Ready: break;
  }
  if (!found.project_id) return std::unexpected(sync_error(kNotPullableCode, std::string(kNotPullableMessage)));
  Preflighted out{read_settings(app), *found.project_id};
  const MirrorStorageSummary copies = mirror_storage_summary_for(app, out.settings.mirror_budget_gb);
  if (copies.budget_bytes) {
    std::uint64_t existing = 0;
    std::uint64_t safe = 0;
    bool seen = false;
    for (const MirrorStorageEntry& entry : copies.mirrors) {
      // The first entry for this project is the copy the download replaces, so its size must not
      // count twice; seen keeps a later entry for the same project from overwriting it, even when
      // the first size is 0.
      if (!seen && entry.link.project_id == out.project) {
        existing = entry.size_bytes;
        seen = true;
      }
      if (entry.safe_to_remove) ++safe;
    }
    // Unsigned, so a total smaller than the existing copy must give 0 rather than wrap. With a
    // total of 90, an existing copy of 30 and an estimate of 50, others is 60 and needed is 110: a
    // budget of 100 refuses, one of 110 passes.
    const std::uint64_t others = copies.total_bytes > existing ? copies.total_bytes - existing : 0;
    std::uint64_t needed = 0;
    // A sum past 64 bits is held at the largest value, since a wrapped one would look small and
    // slip under the budget.
    if (__builtin_add_overflow(found.estimated_bytes, others, &needed)) needed = UINT64_MAX;
    if (needed > *copies.budget_bytes)
      return std::unexpected(sync_error(kBudgetExceededCode, fmt::format(fmt::runtime(kBudgetExceededMessage),
                                                                      found.estimated_bytes, *copies.budget_bytes, safe)));
  }
  return out;
}

// An earlier copy with work never sent is refused; one whose records cannot be read has its
// workspace set aside before the download replaces it.
std::expected<void, domain::ErrorEnvelope> unsent_work_step(const fs::path& app, const domain::ProjectId& project) {
  auto link = mirror::mirror_for_project(app, project);
  // No link, or a link with no pull on record, is taken as no earlier copy to protect.
  if (!link || !link->last_pull_at) return {};
  // Three answers are told apart: a count above 0 refuses, 0 goes on, and no count at all means
  // the records could not be read, where unsent work cannot be ruled out and is therefore copied
  // aside first.
  const auto unsent = unsent_images_for_link(app, *link);
  if (unsent && *unsent > 0)
    return std::unexpected(sync_error(kUnsentWorkCode, fmt::format(fmt::runtime(kUnsentWorkMessage), *unsent)));
  if (!unsent) {
    if (auto kept = set_aside_workspace(*link); !kept) return std::unexpected(sync_error(kBackupFailedCode, kept.error().text()));
  }
  return {};
}

// A step that ended abnormally answers "sync.probe_failed" with what it said.
template <class Step>
auto guarded(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    return std::unexpected(sync_error(kProbeFailedCode, e.what()));
  } catch (...) {
    return std::unexpected(sync_error(kProbeFailedCode, "the check ended without an answer"));
  }
}

std::expected<std::string, domain::ErrorEnvelope> pull_start(const std::shared_ptr<run::AppHandle>& app,
                                                           const std::shared_ptr<state::AppState>& state,
                                                           const std::string& remote_root) {
  const fs::path& app_data = state->app_data_dir;
  const auto deadline = probe_deadline(app_data);
  // Runs first because it yields the project id that the open-project check, the slot and the
  // unsent-work check need.
  auto checked = guarded([&] { return pull_preflight(app_data, remote_root, deadline); });
  if (!checked) return std::unexpected(std::move(checked.error()));
  {
    // The lock is held only for this block, so the slower checks below do not hold up others that
    // need the open project.
    auto open = state->open_project.lock_recover();
    if (open->has_value() && (*open)->project.project_id == checked->project)
      return std::unexpected(sync_error(kProjectOpenCode, std::string(kPullProjectOpenMessage)));
  }
  // Taken before the unsent-work check, so the copy is inspected and set aside with the slot held;
  // it then moves into spawn_job along with the job.
  auto slot = SyncSlot::acquire(state, checked->project);
  if (!slot) return std::unexpected(sync_error(kAlreadyRunningCode, std::string(kPullRunningMessage)));
  if (auto clear = guarded([&] { return unsent_work_step(app_data, checked->project); }); !clear)
    return std::unexpected(std::move(clear.error()));

  PullRequest request{checked->project, remote_root, {}, checked->settings.sync_verify_deep,
                      checked->settings.network_retry_attempts};
  // An existing link keeps its own folder even if the mirror_root setting has changed since; the
  // setting decides only where a copy without a link goes.
  if (auto link = mirror::mirror_for_project(app_data, checked->project))
    request.local_root = fs::path(link->local_root);
  else
    request.local_root =
        mirror::mirror_dataset_root(mirror::mirrors_root(app_data, checked->settings.mirror_root), checked->project);
  // The job owns its request by move, as this function's locals may be gone when the job runs.
  return spawn_job(app, state, std::move(*slot), [request = std::move(request)](jobs::Report& job) {
    run_pull(job, request);
  });
}

Outcome handle_pull_start(Invocation& in) {
  auto remote_root = in.args().required<std::string>("remoteRoot");
  if (!remote_root) return remote_root.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  auto started = pull_start(in.app_ptr(), *state, *remote_root);
  if (!started) return std::move(started.error());
  return Json(*started);
}

}  // namespace

// Lists the whole directory and closes it before copying, so the recursion holds no parent handle
// open at any depth. The first failure ends the copy and leaves what was already written in the
// target.
std::expected<void, IoError> copy_tree(const fs::path& source, const fs::path& target) {
  if (auto made = project_store::atomic::create_dir_all(target); !made) return made;
  DIR* dir = ::opendir(source.c_str());
  if (dir == nullptr) return std::unexpected(IoError::last());
  std::vector<std::pair<std::string, mode_t>> entries;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st{};
    // Judged without following links: a symbolic link is neither a directory nor a regular file
    // here, so it is left out and cannot lead the copy outside the tree or into a loop.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Saved before closedir, which may change errno.
      const IoError failed = IoError::last();
      ::closedir(dir);
      return std::unexpected(failed);
    }
    entries.emplace_back(std::string(name), st.st_mode);
    errno = 0;
  }
  ::closedir(dir);
  for (const auto& [name, mode] : entries) {
    if (S_ISDIR(mode)) {
      if (auto copied = copy_tree(source / name, target / name); !copied) return copied;
    } else if (S_ISREG(mode)) {
      std::error_code ec;
      fs::copy_file(source / name, target / name, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    }
  }
  return {};
}

// Copies rather than moves, so the workspace itself stays in place. A fresh ULID names each
// target, which keeps an earlier set-aside from being mixed with this one.
std::expected<void, IoError> set_aside_workspace(const mirror::MirrorLink& link) {
  const fs::path root(link.local_root);
  const fs::path workspace = root / ".kestrova" / "workspace";
  struct stat st{};
  if (::stat(workspace.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return copy_tree(workspace,
                   root / kSetAsideFolder / (std::string(kSetAsidePrefix) + platform::Ulid::generate().to_string()));
}

void register_pull_commands(CommandTable& table) {
  table.add(CommandEntry{kPullStart, Kind::AsyncJobStart, SpanFields::with({{"remoteRoot", "remote_root"}}),
                         &handle_pull_start});
}

}  // namespace kestrova::desktop::commands::sync
