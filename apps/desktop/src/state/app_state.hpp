#pragma once
// The one application state. Every command reaches shared resources through it; each member
// with a lock is taken only through its own (poison-tolerant) lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "assets/asset_cache.hpp"
#include "assets/asset_registry.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/segmenter/session/segmenter_state.hpp"
#include "scheduler/work_scheduler.hpp"
#include "state/holdings.hpp"
#include "state/job_registry.hpp"
#include "state/long_hold.hpp"
#include "state/share_gate.hpp"

namespace kestrova::desktop::state {

struct AppState {
  AppState(project_store::identity::UserIdentity identity, std::filesystem::path app_data_dir,
           std::shared_ptr<assets::AssetRegistry> assets, std::shared_ptr<assets::AssetCache> asset_cache,
           scheduler::WorkScheduler scheduler, bool identity_is_ephemeral)
      : identity(std::move(identity)),
        app_data_dir(std::move(app_data_dir)),
        assets(std::move(assets)),
        asset_cache(std::move(asset_cache)),
        scheduler(std::move(scheduler)),
        segmenter(std::make_shared<kestrova::segmenter::session::SegmenterState>(this->app_data_dir / "models",
                                                                      this->app_data_dir / "embeddings")),
        identity_is_ephemeral(identity_is_ephemeral) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Members in their order of ownership.
  // The current user and device; copy it out, and let go before taking the open project's lock.
  platform::lock::PoisonMutex<project_store::identity::UserIdentity> identity;
  const std::filesystem::path app_data_dir;
  // The same registry the "kestrova-asset" scheme serves from.
  const std::shared_ptr<assets::AssetRegistry> assets;
  const std::shared_ptr<assets::AssetCache> asset_cache;
  scheduler::WorkScheduler scheduler;
  platform::lock::PoisonMutex<std::optional<editing::OpenProject>> open_project;  // at most one project is open
  LongHold open_project_long_hold;  // announced before the open-project lock is taken for long
  JobRegistry project_jobs;
  JobRegistry sync_jobs;
  SlotSet sync_slots;
  JobRegistry validation_jobs;
  JobRegistry segmenter_jobs;
  JobRegistry export_jobs;
  // The largest request id an export preflight has seen; an older check gives up.
  std::atomic<std::uint64_t> latest_preflight_request_id{0};
  // The segmentation assistant: model folders, the active engine.
  const std::shared_ptr<kestrova::segmenter::session::SegmenterState> segmenter;
  // Start-up continued with a session-only identity.
  const bool identity_is_ephemeral;
  // The leases and presence records this process holds, let go of when it ends.
  Holdings holdings;
  // Set once the process is ending: work that waits on a shared folder stops waiting.
  std::atomic<bool> ending{false};
  // Closed as the process begins to end: no command starts share work after that.
  ShareGate share_gate;
};

}  // namespace kestrova::desktop::state
