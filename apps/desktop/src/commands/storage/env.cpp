/*
 * Gathers into one Env the folders to look in, what is open and what is busy, so that later steps
 * work from one fixed picture. snapshot_env reads the job registry and the open project, then
 * env_for fills in the rest. The picture can go out of date once the locks are released, so
 * SlotGuard claims a copy's slot for the time of a removal. mirror_block_reason reads the picture
 * to explain a refusal.
 */
#include "commands/storage/env.hpp"

#include <fmt/format.h>

#include "paths/temp_folder.hpp"

namespace kestrova::desktop::commands::storage {
namespace fs = std::filesystem;

std::expected<fs::path, domain::ErrorEnvelope> log_dir(const run::AppHandle& app) {
  if (auto dir = app.log_dir()) return *dir;
  return std::unexpected(
      domain::ErrorEnvelope::make(std::string(kLogDirUnavailableCode), std::string(kLogDirUnavailableMessage)));
}

std::optional<OpenPair> open_snapshot(state::AppState& state) {
  auto open = state.open_project.lock_recover();
  if (!open->has_value()) return std::nullopt;
  return OpenPair{(*open)->project.project_id.to_string(), (*open)->root};
}

Env env_for(state::AppState& state, std::optional<fs::path> log_folder, std::optional<OpenPair> open,
            bool segmenter_job_running) {
  Env env;
  env.app_data_dir = state.app_data_dir;
  env.temp_dir = paths::usable_temp_dir();
  env.models_dir = state.segmenter->models_dir;
  kestrova::segmenter::session::EngineHandle engine;
  // Busy keys, engine and time are taken in one hold of the slot lock, so they describe the same
  // moment.
  state.sync_slots.while_locked([&](const auto& keys) {
    env.busy_projects.insert(keys.begin(), keys.end());
    engine = state.segmenter->active_engine();
    env.now = platform::time::now();
  });
  if (engine) env.loaded_model = engine->model_id();
  if (open) {
    env.open_project_id = std::move(open->first);
    env.open_project_root = std::move(open->second);
  }
  env.log_dir = std::move(log_folder);
  env.segmenter_job_running = segmenter_job_running;
  return env;
}

Env snapshot_env(state::AppState& state, std::optional<fs::path> log_folder) {
  const bool job_running = state.segmenter_jobs.size() != 0;
  auto open = open_snapshot(state);
  return env_for(state, std::move(log_folder), std::move(open), job_running);
}

std::optional<SlotGuard> SlotGuard::claim(state::SlotSet& slots, std::string_view key) {
  if (!slots.claim(std::string(key))) return std::nullopt;
  return SlotGuard(std::string(key), slots);
}

SlotGuard::~SlotGuard() {
  // Moving a guard sets slots_ to null, so the key is released once, by the guard that holds it
  // last.
  if (slots_ != nullptr) slots_->release(key_);
}

// The order of the tests decides which reason is shown: a copy that is both busy and open is
// reported as busy.
std::optional<std::string> mirror_block_reason(const sync::MirrorStorageEntry& entry, const Env& env) {
  const std::string key = entry.link.project_id.to_string();
  if (env.busy_projects.contains(key)) return std::string(kCopyBusyReason);
  if (env.open_project_id == key) return std::string(kCopyOpenReason);
  if (entry.link.pull_state == project_store::mirror::PullState::InProgress) return std::string(kCopyUnfinishedReason);
  // An unknown count blocks removal, while a known count of 0 passes the tests below and permits
  // it.
  if (!entry.unsent_image_count) return std::string(kCopyUnsentUnknownReason);
  if (*entry.unsent_image_count == 1) return std::string(kCopyUnsentOneReason);
  if (*entry.unsent_image_count > 1)
    return fmt::format(fmt::runtime(kCopyUnsentManyReason), *entry.unsent_image_count);
  return std::nullopt;
}

}  // namespace kestrova::desktop::commands::storage
