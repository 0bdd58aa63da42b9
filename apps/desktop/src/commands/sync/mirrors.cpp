/*
 * Lists the local copies, measures their disk use and unsent images, and deletes one on request.
 * For each copy the summary joins the bytes on disk, the committed images compared with the
 * baseline, and the recorded pull state, and from these decides whether it can be removed without
 * losing work. Listing answers directly, while the summary and deletion run on a shared lane.
 * Deletion refuses the open project, then claims the project's sync slot before any file goes.
 */
#include "commands/sync/mirrors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/sync/commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/lanes.hpp"
#include "commands/sync/jobs.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"
#include "kestrova/project_store/settings.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::desktop::commands::sync {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;

namespace {

// The folder behind `dir`, walked through descriptors so that no link is ever followed.
std::uint64_t size_under(int dir) {
  // On success the stream owns the descriptor and closedir closes it as well; on failure it still
  // belongs to this function and must be closed by hand.
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    ::close(dir);
    return 0;
  }
  std::uint64_t total = 0;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name(e->d_name);
    // Without this skip the walk would descend into the folder itself and its parent.
    if (name == "." || name == "..") continue;
    struct stat st{};
    // The flag describes a link rather than its target, so a link matches neither branch below. An
    // entry that vanished since readdir is passed over.
    if (::fstatat(::dirfd(listing), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      // This is the file's length, not its allocated blocks, and a file with two hard links in the
      // tree counts twice.
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW is needed again because the entry may have been replaced by a link since
      // fstatat; the open then fails and adds nothing. One descriptor stays open per nesting level
      // during the recursion.
      const int child = ::openat(::dirfd(listing), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) total += size_under(child);
    }
  }
  ::closedir(listing);
  return total;
}

}  // namespace

std::uint64_t directory_size(const fs::path& folder) {
  // A folder path whose last component is itself a link fails to open and measures 0.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return dir < 0 ? 0 : size_under(dir);
}

std::uint64_t count_unsent(const std::vector<domain::ImageRecord>& images, const mirror::Baseline& baseline) {
  std::uint64_t unsent = 0;
  for (const domain::ImageRecord& image : images) {
    const auto at = baseline.find(image.id);
    // Any difference counts, not just a newer revision. With A matching, B at another revision and
    // C absent from the baseline, the result is 2; baseline entries without an image are not
    // counted.
    if (at == baseline.end() || at->second != image.revision) ++unsent;
  }
  return unsent;
}

std::optional<std::uint64_t> unsent_images_for_link(const fs::path& app_data_dir, const mirror::MirrorLink& link) {
  auto corpus = project_store::workspace::read_materialized(fs::path(link.local_root));
  // A failed read and an empty result both mean unknown. Returning 0 here would let the summary
  // mark the copy as removable.
  if (!corpus || !*corpus) return std::nullopt;
  return count_unsent((*corpus)->images, mirror::read_baseline(app_data_dir, link.project_id));
}

MirrorStorageSummary mirror_storage_summary_for(const fs::path& app_data_dir, std::uint32_t budget_gb) {
  MirrorStorageSummary out;
  // A budget of 0 means none. The value is widened before multiplying, as 5 gives 5368709120,
  // which does not fit in 32 bits.
  if (budget_gb != 0) out.budget_bytes = static_cast<std::uint64_t>(budget_gb) * kBytesPerGib;
  for (mirror::MirrorLink& link : mirror::list_mirrors(app_data_dir)) {
    MirrorStorageEntry entry;
    entry.size_bytes = directory_size(fs::path(link.local_root));
    entry.unsent_image_count = unsent_images_for_link(app_data_dir, link);
    // An empty optional never equals 0, so an unknown count keeps the copy from being marked
    // removable, as does an unfinished pull.
    entry.safe_to_remove = link.pull_state == mirror::PullState::Complete && entry.unsent_image_count == 0u;
    // Moved only now, because the lines above still read the link.
    entry.link = std::move(link);
    out.total_bytes += entry.size_bytes;
    out.mirrors.push_back(std::move(entry));
  }
  return out;
}

nlohmann::ordered_json entry_json(const MirrorStorageEntry& entry) {
  nlohmann::ordered_json out = platform::json::to_value(entry.link);
  out["sizeBytes"] = entry.size_bytes;
  // An unknown count stays in the output as null, whereas summary_json leaves budgetBytes out
  // altogether when there is no budget.
  out["unsentImageCount"] = entry.unsent_image_count ? nlohmann::ordered_json(*entry.unsent_image_count) : nullptr;
  out["safeToRemove"] = entry.safe_to_remove;
  return out;
}

nlohmann::ordered_json summary_json(const MirrorStorageSummary& summary) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["totalBytes"] = summary.total_bytes;
  if (summary.budget_bytes) out["budgetBytes"] = *summary.budget_bytes;
  out["mirrors"] = nlohmann::ordered_json::array();
  for (const MirrorStorageEntry& entry : summary.mirrors) out["mirrors"].push_back(entry_json(entry));
  return out;
}

std::expected<void, domain::ErrorEnvelope> mirror_delete(const std::shared_ptr<state::AppState>& state,
                                                       std::string_view project_id) {
  auto id = domain::ProjectId::parse(project_id);
  if (!id) return std::unexpected(sync_error(kBadProjectIdCode, std::string(kBadProjectIdMessage)));
  {
    // The lock ends with this block, so the removal below does not keep the open project locked.
    auto open = state->open_project.lock_recover();
    if (open->has_value() && (*open)->project.project_id == *id)
      return std::unexpected(sync_error(kProjectOpenCode, std::string(kDeleteProjectOpenMessage)));
  }
  // Held while the copy goes, so that no download starts writing into it.
  auto slot = SyncSlot::acquire(state, *id);
  if (!slot) return std::unexpected(sync_error(kAlreadyRunningCode, std::string(kDeleteRunningMessage)));
  auto deleted = mirror::delete_mirror(state->app_data_dir, *id);
  // Released before the result is examined, so a failed deletion frees the project too.
  slot->release();
  if (!deleted) return std::unexpected(sync_error(kDeleteFailedCode, deleted.error().to_string()));
  return {};
}

namespace {

Outcome handle_list(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const mirror::MirrorLink& link : mirror::list_mirrors((*state)->app_data_dir))
    out.push_back(platform::json::to_value(link));
  return out;
}

// Both walk or remove whole copies: answered on their own lane, in the order sent.
template <class Work>
Outcome on_mirrors_lane(Invocation& in, Work work) {
  return answer_on(mirrors_lane(), in, sync_error(kMirrorLaneFailedCode, std::string(kMirrorLaneFailedMessage)),
                   true,
                   std::move(work));
}

Outcome handle_delete(Invocation& in) {
  // The argument and state are taken from the invocation while the lambda is built, so the work
  // itself never touches it. Errors in either are carried along and answered from the lane.
  return on_mirrors_lane(in, [id = in.args().required<std::string>("projectId"), state = in.state()](LaneSpan& span) -> Outcome {
    if (!id) return id.error();
    if (!state) return state.error();
    span.enter();
    auto deleted = mirror_delete(*state, *id);
    if (!deleted) return std::move(deleted.error());
    return Json(nullptr);
  });
}

Outcome handle_storage_summary(Invocation& in) {
  return on_mirrors_lane(in, [state = in.state()](LaneSpan& span) -> Outcome {
    if (!state) return state.error();
    span.enter();
    const fs::path& app = (*state)->app_data_dir;
    // Settings are read on each request, so a changed budget shows in the next summary.
    const auto settings = project_store::settings::read_or_default<project_store::settings::AppSettings>(
        app / project_store::settings::kAppSettingsFileName);
    return summary_json(mirror_storage_summary_for(app, settings.mirror_budget_gb));
  });
}

}  // namespace

void register_mirror_commands(CommandTable& table) {
  table.add(CommandEntry{kMirrorList, Kind::Sync, SpanFields::none(), &handle_list});
  table.add(CommandEntry{kMirrorDelete, Kind::Sync, SpanFields::with({{"projectId", "project_id"}}), &handle_delete});
  table.add(CommandEntry{kMirrorStorageSummary, Kind::Sync, SpanFields::plain(), &handle_storage_summary});
}

}  // namespace kestrova::desktop::commands::sync
