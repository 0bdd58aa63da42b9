/*
 * Frees storage item by item for a cleanup job and reports progress around each one. An item id
 * picks its route: two fixed caches, a model or a mirror by prefix, and anything else as a path
 * category planned and deleted through a shared path. The routes for models, mirrors and
 * categories check again at the moment of deletion whether the item may go, and hold the matching
 * lock or slot while they delete. An item that is blocked or fails gets its own result, and the
 * run goes on with the next.
 */
#include "commands/storage/cleanup.hpp"

#include <algorithm>
#include <set>

#include "commands/storage/plans.hpp"
#include "commands/storage/removal.hpp"
#include "commands/storage/summary.hpp"
#include "commands/sync/mirrors.hpp"
#include "jobs/runner.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/settings.hpp"
#include "kestrova/segmenter/download.hpp"
#include "kestrova/segmenter/registry.hpp"

namespace kestrova::desktop::commands::storage {
namespace fs = std::filesystem;

namespace {

CleanupItemResult cleaned(std::string_view id, std::uint64_t bytes) {
  return CleanupItemResult{std::string(id), CleanupItemStatus::Cleaned, bytes, std::nullopt};
}

// The byte count is what was freed before the failure, which may be more than 0.
CleanupItemResult failed(std::string_view id, std::uint64_t bytes, std::string reason) {
  return CleanupItemResult{std::string(id), CleanupItemStatus::Failed, bytes, std::move(reason)};
}

// The removal's own walk sums what it frees: a walk to measure first would read the tree twice.
CleanupItemResult clean_asset_cache(state::AppState& state) {
  auto done = state.asset_cache->clear();
  if (!done) return failed(kAssetCache, 0, done.error().message);
  return cleaned(kAssetCache, *done);
}

CleanupItemResult clean_embeddings(state::AppState& state) {
  // Measured before the clearing, since afterwards there is nothing left to measure.
  const std::uint64_t bytes = sync::directory_size(state.app_data_dir / kEmbeddingsFolder);
  auto done = state.segmenter->clear_disk_cache();
  if (!done) return failed(kEmbeddings, 0, done.error().message());
  return cleaned(kEmbeddings, bytes);
}

// The id must begin with the model prefix, which clean_item checks. The order matters: the busy
// check under the held jobs, then the size while the files exist, then unloading, then the model's
// disk cache, and the model files last.
CleanupItemResult clean_model(state::AppState& state, std::string_view id) {
  const std::string_view model_id = id.substr(kModelPrefix.size());
  const auto* model = kestrova::segmenter::registry::find(model_id);
  if (model == nullptr) return skipped(id, kModelGoneReason);
  // Held for the whole removal, so that no download of a model starts meanwhile.
  auto jobs = state.segmenter_jobs.hold();
  if (!jobs->empty()) return skipped(id, kModelBusyReason);
  auto& assistant = *state.segmenter;
  if (!kestrova::segmenter::download::is_installed(assistant.models_dir, *model)) return skipped(id, kModelNotInstalledReason);
  const std::uint64_t bytes = kestrova::segmenter::download::installed_bytes(assistant.models_dir, *model);
  // The engine handle lives only inside this lambda, so this function no longer holds the engine
  // when it is deactivated and its files are removed.
  const bool loaded = [&] {
    auto engine = assistant.active_engine();
    return engine && engine->model_id() == model_id;
  }();
  if (loaded) assistant.deactivate();
  if (auto cleared = assistant.clear_model_disk_cache(model_id); !cleared)
    return failed(id, 0, cleared.error().message());
  auto removed = kestrova::segmenter::download::remove(assistant.models_dir, model_id);
  if (!removed) return failed(id, 0, removed.error().message());
  return cleaned(id, bytes);
}

CleanupItemResult clean_mirror(state::AppState& state, std::string_view id) {
  const std::string_view key = id.substr(kMirrorPrefix.size());
  namespace settings = project_store::settings;
  const auto app_settings =
      settings::read_or_default<settings::AppSettings>(state.app_data_dir / settings::kAppSettingsFileName);
  auto summary = sync::mirror_storage_summary_for(state.app_data_dir, app_settings.mirror_budget_gb);
  auto entry = std::find_if(summary.mirrors.begin(), summary.mirrors.end(),
                            [&](const sync::MirrorStorageEntry& e) { return e.link.project_id.to_string() == key; });
  if (entry == summary.mirrors.end()) return skipped(id, kCopyGoneReason);
  // Claimed before the checks and kept until the return, so the project's slot stays taken from
  // the check through the deletion.
  auto slot = SlotGuard::claim(state.sync_slots, key);
  if (!slot) return skipped(id, kCopyBusyReason);
  Env env = env_for(state, std::nullopt, open_snapshot(state), false);
  // The slot claimed above would make this project look busy to the block check, so its own key is
  // taken out first.
  if (auto own = env.busy_projects.find(key); own != env.busy_projects.end()) env.busy_projects.erase(own);
  if (auto reason = mirror_block_reason(*entry, env)) return skipped(id, *reason);
  auto deleted = project_store::mirror::delete_mirror(state.app_data_dir, entry->link.project_id);
  if (!deleted) return failed(id, 0, deleted.error().to_string());
  return cleaned(id, entry->size_bytes);
}

// The branches differ in what stays locked while files go. The guards collected in claimed live in
// this function's scope, so slots taken during the deletion are kept until it returns.
CleanupItemResult clean_category(run::AppHandle& app, state::AppState& state, std::string_view key) {
  auto found = log_dir(app);
  std::optional<fs::path> log_folder = found ? std::optional<fs::path>(*found) : std::nullopt;
  std::vector<SlotGuard> claimed;
  if (key == kPartialDownloads) {
    // No model download may start while its leftovers go.
    auto jobs = state.segmenter_jobs.hold();
    const Env env = env_for(state, std::move(log_folder), open_snapshot(state), !jobs->empty());
    return clean_path_category(key, state, env, claimed);
  }
  if (key == kStaleIndexes) {
    const bool job_running = state.segmenter_jobs.size() != 0;
    // No project opens or closes while the indexes go.
    state::LongHold::Scope long_hold(state.open_project_long_hold);
    auto open = state.open_project.lock_recover();
    std::optional<OpenPair> pair;
    if (open->has_value()) pair = OpenPair{(*open)->project.project_id.to_string(), (*open)->root};
    const Env env = env_for(state, std::move(log_folder), std::move(pair), job_running);
    return clean_path_category(key, state, env, claimed);
  }
  const Env env = snapshot_env(state, std::move(log_folder));
  return clean_path_category(key, state, env, claimed);
}

}  // namespace

void emit(run::AppHandle& app, const StorageJobEvent& event) { jobs::emit(app, kStorageJobEvent, to_json(event), kTarget); }

// Any failure makes the result failed, with the bytes that did go. Skipped needs nothing removed
// and something passed over: 3 removed and 1 passed over is still cleaned. A category with nothing
// to remove is cleaned with 0 bytes.
CleanupItemResult clean_path_category(std::string_view key, state::AppState& state, const Env& env,
                                      std::vector<SlotGuard>& claimed) {
  const auto links = project_store::mirror::list_mirrors(env.app_data_dir);
  auto plan = plan_category(key, env, links);
  if (!plan) return skipped(key, kUnknownCategoryReason);
  if (plan->blocked_reason) return skipped(key, *plan->blocked_reason);
  DeleteOutcome outcome = delete_plan(*plan, state.sync_slots, claimed);
  if (outcome.failures != 0) return failed(key, outcome.freed_bytes, outcome.first_failure.value_or(""));
  if (outcome.removed == 0 && outcome.passed_over != 0) return skipped(key, kDownloadRunningReason);
  return cleaned(key, outcome.freed_bytes);
}

// An id that matches no route ends up in the category path, where the lack of a plan turns it into
// a skipped result.
CleanupItemResult clean_item(run::AppHandle& app, state::AppState& state, std::string_view id) {
  if (id == kAssetCache) return clean_asset_cache(state);
  if (id == kEmbeddings) return clean_embeddings(state);
  if (id.starts_with(kModelPrefix)) return clean_model(state, id);
  if (id.starts_with(kMirrorPrefix)) return clean_mirror(state, id);
  return clean_category(app, state, id);
}

CleanupResult run_cleanup(run::AppHandle& app, state::AppState& state, const std::vector<std::string>& item_ids,
                          const std::string& job_id) {
  std::vector<std::string> ids;
  // Holds views into item_ids, which outlives it. Repeats are dropped and the first order kept: a,
  // b, a runs as a, b with a total of 2.
  std::set<std::string_view> seen;
  for (const std::string& id : item_ids)
    if (seen.insert(id).second) ids.push_back(id);
  CleanupResult result;
  const std::uint64_t total = ids.size();
  for (std::uint64_t i = 0; i < total; ++i) {
    const std::string& id = ids[i];
    // The index counts from 0, so the last of 3 items reports 2. The freed bytes are those of the
    // items before this one.
    emit(app, StorageJobEvent{job_id, id, i, total, CleanupItemStatus::Running, result.freed_bytes});
    CleanupItemResult item = clean_item(app, state, id);
    platform::log::info(kTarget, kItemFinishedInfo,
                        {{"item", id}, {"status", status_text(item.status)}, {"freed", item.freed_bytes}});
    // Failed items count too, as they may have freed something. The item is moved into the result
    // only after its last use below.
    result.freed_bytes += item.freed_bytes;
    emit(app, StorageJobEvent{job_id, id, i, total, item.status, result.freed_bytes});
    result.items.push_back(std::move(item));
  }
  return result;
}

}  // namespace kestrova::desktop::commands::storage
