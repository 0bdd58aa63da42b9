/*
 * Builds the answers that the project commands give and keeps the recent-projects list up to date.
 * A ProjectSummary starts in summary_of from the project file, is completed by the caller, and is
 * then both rendered as JSON and recorded as a recent entry. The to_json functions mark the
 * outcome with a kind and leave optional keys out instead of writing null, so a reader must test
 * for their presence.
 */
#include "commands/project/summary.hpp"

#include <fmt/format.h>

#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/recents.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::desktop::commands::project {
namespace fs = std::filesystem;
namespace json = platform::json;

std::string_view to_text(editing::SyncMode mode) {
  switch (mode) {
    case editing::SyncMode::Direct: return "direct";
    case editing::SyncMode::Mirrored: return "mirrored";
    case editing::SyncMode::Offline: return "offline";
  }
  // Reached only by a value outside the enumerators, which is shown as direct.
  return "direct";
}

Json ProjectSummary::to_json() const {
  Json j = Json::object();
  j["projectId"] = project_id.to_string();
  j["datasetRoot"] = dataset_root;
  if (remote_root) j["remoteRoot"] = *remote_root;
  j["syncMode"] = std::string(project::to_text(sync_mode));
  j["format"] = format;
  j["imageCount"] = image_count;
  j["annotationCount"] = annotation_count;
  j["classes"] = json::to_value(classes);
  if (pose_schema) j["poseSchema"] = json::to_value(*pose_schema);
  j["diagnostics"] = Json::array();
  for (const auto& d : diagnostics) j["diagnostics"].push_back(json::to_value(d));
  j["createdAt"] = json::to_value(created_at);
  j["createdBy"] = created_by.to_string();
  if (faster_path) j["fasterPath"] = *faster_path;
  return j;
}

namespace {

// Adds nothing without a refusal, even when found is set: refusedLayout appears only beside
// refusals.
void add_refusals(Json& j, const std::vector<std::string>& refusals,
                  const std::optional<project_store::discovery::LayoutFound>& found) {
  if (refusals.empty()) return;
  j["refusals"] = refusals;
  if (found) j["refusedLayout"] = project_store::discovery::to_json(*found);
}

}  // namespace

Json to_json(const project_store::discovery::Detection& detection) {
  Json j = Json::object();
  j["candidates"] = project_store::discovery::to_json(detection.candidates);
  add_refusals(j, detection.refusals, detection.found);
  return j;
}

Json to_json(const OpenProjectResult& result) {
  Json j = Json::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, outcome::AlreadyOpen>) {
          j["kind"] = "alreadyOpen";
          j["summary"] = v.summary.to_json();
        } else if constexpr (std::is_same_v<T, outcome::NeedsSetup>) {
          j["kind"] = "needsSetup";
          j["candidates"] = project_store::discovery::to_json(v.candidates);
          add_refusals(j, v.refusals, v.found);
        } else if constexpr (std::is_same_v<T, outcome::NeedsRepair>) {
          j["kind"] = "needsRepair";
          j["candidates"] = project_store::discovery::to_json(v.candidates);
          j["explanation"] = v.explanation;
          add_refusals(j, v.refusals, v.found);
        } else {
          // This last branch takes whatever the tests above did not name, today only
          // MirrorAvailable. A new alternative of the variant needs its own branch before it.
          j["kind"] = "mirrorAvailable";
          j["mirror"] = json::to_value(v.mirror);
        }
      },
      result);
  return j;
}

// Leaves remote_root, diagnostics and faster_path empty and sync_mode at Direct; a caller opening
// a local copy must fill them in before the summary is recorded, since remote_root decides the
// entry's key.
ProjectSummary summary_of(const project_store::project::ProjectFile& file, std::string dataset_root,
                          std::uint64_t images, std::uint64_t annotations) {
  ProjectSummary s;
  s.project_id = file.project_id;
  s.dataset_root = std::move(dataset_root);
  s.format = file.source.format;
  s.image_count = images;
  s.annotation_count = annotations;
  s.classes = file.classes;
  s.pose_schema = file.pose_schema;
  s.created_at = file.created_at;
  s.created_by = file.created_by;
  return s;
}

void record_recent_project(const state::AppState& state, const ProjectSummary& summary) {
  namespace recents = project_store::recents;
  const std::string root = summary.remote_root ? *summary.remote_root : summary.dataset_root;
  const fs::path root_path(root);
  const fs::path last = root_path.filename();
  // The name is the last path component: /data/birds gives birds. A path such as /data/birds/ has
  // an empty last component, so the whole text is used, as it is for one ending in a dot or two
  // dots.
  const bool plain = !last.empty() && last != "." && last != "..";
  recents::RecentProject entry;
  entry.project_id = summary.project_id;
  entry.dataset_root = root;
  entry.name = platform::utf8::lossy(plain ? last.native() : root);
  entry.format = summary.format;
  entry.image_count = summary.image_count;
  entry.annotation_count = summary.annotation_count;
  entry.class_count = summary.classes.size();
  entry.last_opened_at = platform::time::now();
  entry.pinned = false;
  if (summary.remote_root) entry.mirror_project_id = summary.project_id;

  auto list = recents::read_recents(state.app_data_dir);
  // The old entry must be read before it is erased below, because the pin lives only there. A
  // direct open also keeps the old link to a local copy, while opening the local copy sets it
  // anew.
  for (const auto& old : list) {
    if (old.dataset_root != root) continue;
    entry.pinned = old.pinned;
    if (!summary.remote_root) entry.mirror_project_id = old.mirror_project_id;
    break;
  }
  std::erase_if(list, [&](const recents::RecentProject& p) { return p.dataset_root == root; });
  list.insert(list.begin(), std::move(entry));
  // Pinned entries use up the limit first and the unpinned ones nearest the front fill the rest.
  // With 51 entries of which 3 are pinned, 47 of the 48 unpinned stay and the last one is dropped.
  if (list.size() > kMaxRecentProjects) {
    const auto pinned = static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const auto& p) { return p.pinned; }));
    // The comparison keeps the unsigned subtraction from wrapping when 50 or more entries are
    // pinned; no unpinned entry is kept then.
    std::size_t unpinned_left = pinned >= kMaxRecentProjects ? 0 : kMaxRecentProjects - pinned;
    std::erase_if(list, [&](const recents::RecentProject& p) {
      if (p.pinned) return false;
      if (unpinned_left == 0) return true;
      --unpinned_left;
      return false;
    });
  }
  if (auto written = recents::write_recents(state.app_data_dir, list); !written)
    platform::log::warn(kLogTarget, kRecentsWarning, {{"error", written.error().to_string()}});
}

fs::path corpus_cache_dir(const fs::path& app_data_dir, const domain::ProjectId& project) {
  return project_store::workspace::corpus_cache_folder(app_data_dir, project);
}

domain::ErrorEnvelope cancelled_error() {
  return domain::ErrorEnvelope::make(std::string(kCancelledCode), std::string(kCancelledMessage));
}

}  // namespace kestrova::desktop::commands::project
