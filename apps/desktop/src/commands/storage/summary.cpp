/*
 * Measures what the application stores on this computer and shapes the result as JSON.
 * measure_storage takes the settings and one environment snapshot, then appends rows in a fixed
 * order: safe categories, installed models, then local copies with the largest first. The totals
 * are summed only once the rows are complete, so they match the list that is returned. Disk
 * figures come last, through volume_for, and do not feed those totals. to_json works from the
 * finished report and measures nothing itself.
 */
#include "commands/storage/summary.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "commands/storage/env.hpp"
#include "commands/storage/plans.hpp"
#include "commands/storage/removal.hpp"
#include "commands/sync/mirrors.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/settings.hpp"
#include "kestrova/segmenter/download.hpp"
#include "kestrova/segmenter/registry.hpp"

namespace kestrova::desktop::commands::storage {
namespace fs = std::filesystem;

namespace {

// Holds views, not copies, so a row must point at text that lives as long as the program, as the
// literals and key constants below do.
struct FixedRow {
  std::string_view key;
  std::string_view label;
  std::string_view detail;
};

// This row and the next stand apart from kPathRows because their size is that of one whole folder,
// with no removal plan involved.
constexpr FixedRow kAssetCacheRow{kAssetCache, "Thumbnail and tile cache",
                                  "Regenerated automatically the next time images are viewed."};
constexpr FixedRow kEmbeddingsRow{kEmbeddings, "Smart Select embeddings",
                                  "Recomputed on demand. The first use of Smart Select on an image is slower."};
// The order here is the order of the rows in the report. Each key is also what plan_category is
// asked for, so a key without a plan there gives no row.
constexpr FixedRow kPathRows[] = {
    {kPartialDownloads, "Interrupted downloads",
     "Leftovers from cancelled dataset or model downloads. Those files restart from the beginning."},
    {kStaleIndexes, "Old search indexes",
     "Unused for 30+ days, or left by a failed rebuild. Rebuilt the next time the project opens."},
    {kRepairBackups, "Old repair backups", "Keeps the newest backup for each dataset."},
    {kLogs, "Application logs", "Keeps the log currently being written."},
    {kOrtProfiles, "Temporary profiling files", "Left behind by a crashed Smart Select session."},
};

// Used through fmt::runtime, which skips the compile-time check of the pattern: a placeholder
// without a matching argument would throw while the report is being built.
constexpr std::string_view kModelLabel = "Smart Select model: {}";
constexpr std::string_view kModelLoadedDetail =
    "Currently loaded. Smart Select stops working until you download it again.";
constexpr std::string_view kModelDetail = "Downloaded again from Settings → AI assist if you need it.";
constexpr std::string_view kMirrorLabel = "Local copy: {}";
constexpr std::string_view kMirrorDetail =
    "Removing it does not touch the shared folder. Pull it again to get it back.";

// Caps at the largest 64-bit value instead of wrapping to a small one: 2^61 blocks of 4096 bytes
// would need 2^73, so the result is 2^64 - 1.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

// The last component of the shared folder when it is a plain name, else the whole text.
std::string copy_name(const std::string& remote_root) {
  // filename() is empty for a path ending in a slash, so "/srv/data/" is first cut to "/srv/data",
  // which gives "data". The size check keeps a lone "/" from becoming an empty string.
  std::string trimmed = remote_root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string name = fs::path(trimmed).filename().string();
  // Linux paths may hold bytes that are not UTF-8, and nlohmann's dump throws on those by default,
  // so both results pass through lossy.
  if (name.empty() || name == "." || name == ".." || name == "/") return platform::utf8::lossy(remote_root);
  return platform::utf8::lossy(name);
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys.
// Absent optionals leave their key out instead of writing null.
nlohmann::ordered_json item_json(const StorageItem& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = item.id;
  out["category"] = item.category;
  out["label"] = item.label;
  if (item.detail) out["detail"] = *item.detail;
  out["bytes"] = item.bytes;
  out["risk"] = item.risk == StorageRisk::Safe ? "safe" : "confirm";
  out["reclaimable"] = item.reclaimable;
  if (item.blocked_reason) out["blockedReason"] = *item.blocked_reason;
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const StorageReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["items"] = nlohmann::ordered_json::array();
  for (const StorageItem& item : report.items) out["items"].push_back(item_json(item));
  out["reclaimableSafeBytes"] = report.reclaimable_safe_bytes;
  out["totalBytes"] = report.total_bytes;
  out["volumes"] = nlohmann::ordered_json::array();
  // nlohmann reads a braced list of pairs that start with a string as an object, so each volume
  // becomes one object in the array.
  for (const StorageVolume& v : report.volumes)
    out["volumes"].push_back({{"label", v.label}, {"freeBytes", v.free_bytes}, {"totalBytes", v.total_bytes}});
  return out;
}

// Appends a row even when bytes is 0; measure_storage drops the empty ones afterwards.
void build_items(std::vector<StorageItem>& items, std::string_view key, std::string_view label,
                 std::string_view detail, std::uint64_t bytes, std::optional<std::string> blocked_reason) {
  StorageItem item;
  item.id = std::string(key);
  item.category = std::string(key);
  item.label = std::string(label);
  item.detail = std::string(detail);
  item.bytes = bytes;
  item.risk = StorageRisk::Safe;
  // Only the presence of a reason counts: an empty string that is present still blocks the row.
  item.reclaimable = !blocked_reason.has_value();
  item.blocked_reason = std::move(blocked_reason);
  items.push_back(std::move(item));
}

std::optional<StorageVolume> volume_for(std::string_view label, const fs::path& path) {
  // c_str() would end at an embedded NUL, and stat would then look at a shorter, different path.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  fs::path at = path;
  struct stat st{};
  // Climbs on every stat failure, not just on a missing folder. If only /data exists,
  // /data/app/new fails, then /data/app, and /data is the path measured.
  while (::stat(at.c_str(), &st) != 0) {
    // Ends the climb at the root, whose parent is itself, and at the empty path that a relative
    // name such as "foo" shrinks to.
    if (!at.has_relative_path()) return std::nullopt;
    fs::path parent = at.parent_path();
    if (parent == at) return std::nullopt;
    at = std::move(parent);
  }
  struct statfs fs_stats{};
  if (::statfs(at.c_str(), &fs_stats) != 0) return std::nullopt;
  // Block counts are in units of f_frsize; f_bsize stands in when the file system reports that as
  // zero.
  const std::uint64_t unit = fs_stats.f_frsize != 0 ? static_cast<std::uint64_t>(fs_stats.f_frsize)
                                                    : static_cast<std::uint64_t>(fs_stats.f_bsize);
  // f_bavail counts the blocks open to unprivileged users, so space reserved for root is not shown
  // as free. With 1000 such blocks of 4096 bytes, free_bytes is 4096000.
  return StorageVolume{std::string(label), saturating_product(static_cast<std::uint64_t>(fs_stats.f_bavail), unit),
                       saturating_product(static_cast<std::uint64_t>(fs_stats.f_blocks), unit)};
}

StorageReport measure_storage(const run::AppHandle& app, state::AppState& state) {
  namespace settings = project_store::settings;
  const auto app_settings =
      settings::read_or_default<settings::AppSettings>(state.app_data_dir / settings::kAppSettingsFileName);
  auto log_folder = log_dir(app);
  const Env env = snapshot_env(state, log_folder ? std::optional<fs::path>(*log_folder) : std::nullopt);
  auto mirrors = sync::mirror_storage_summary_for(env.app_data_dir, app_settings.mirror_budget_gb).mirrors;
  const std::uint64_t asset_bytes = sync::directory_size(env.app_data_dir / kAssetCacheFolder);
  const std::uint64_t embedding_bytes = sync::directory_size(env.app_data_dir / kEmbeddingsFolder);
  // Every local copy's link goes to plan_category, including copies of size 0 that get no row of
  // their own below.
  std::vector<project_store::mirror::MirrorLink> links;
  for (const auto& entry : mirrors) links.push_back(entry.link);

  StorageReport report;
  build_items(report.items, kAssetCacheRow.key, kAssetCacheRow.label, kAssetCacheRow.detail, asset_bytes, {});
  build_items(report.items, kEmbeddingsRow.key, kEmbeddingsRow.label, kEmbeddingsRow.detail, embedding_bytes, {});
  for (const FixedRow& row : kPathRows) {
    auto plan = plan_category(row.key, env, links);
    // A category without a plan is left out and the others are still measured.
    if (!plan) continue;
    std::uint64_t bytes = 0;
    for (const PlanEntry& entry : plan->entries) bytes += measure_entry(entry.path);
    // A blocked category is measured and listed all the same, with its reason, so its bytes count
    // in the total but not in the reclaimable sum.
    build_items(report.items, row.key, row.label, row.detail, bytes, plan->blocked_reason);
  }
  // Runs before models and copies are added, so it drops only empty safe rows; an installed model
  // stays listed whatever its size.
  std::erase_if(report.items, [](const StorageItem& item) { return item.bytes == 0; });

  for (const auto& model : segmenter::registry::models()) {
    if (!segmenter::download::is_installed(env.models_dir, model)) continue;
    // Being loaded changes only the detail text; the model can still be removed.
    const bool loaded = env.loaded_model == model.id;
    StorageItem item;
    item.id = fmt::format("{}{}", kModelPrefix, model.id);
    item.category = "model";
    item.label = fmt::format(fmt::runtime(kModelLabel), model.display_name);
    item.detail = std::string(loaded ? kModelLoadedDetail : kModelDetail);
    item.bytes = segmenter::download::installed_bytes(env.models_dir, model);
    item.risk = StorageRisk::Confirm;
    // The flag belongs to the whole snapshot, so one running job blocks the row of every installed
    // model.
    item.reclaimable = !env.segmenter_job_running;
    if (env.segmenter_job_running) item.blocked_reason = std::string(kModelBusyReason);
    report.items.push_back(std::move(item));
  }

  // Largest first, with ties left in their earlier order: sizes 5, 9, 5 become 9, 5, 5 and the two
  // fives do not trade places.
  std::stable_sort(mirrors.begin(), mirrors.end(),
                   [](const auto& a, const auto& b) { return a.size_bytes > b.size_bytes; });
  for (const auto& entry : mirrors) {
    if (entry.size_bytes == 0) continue;
    StorageItem item;
    item.id = fmt::format("{}{}", kMirrorPrefix, entry.link.project_id.to_string());
    item.category = "mirror";
    item.label = fmt::format(fmt::runtime(kMirrorLabel), copy_name(entry.link.remote_root));
    item.detail = std::string(kMirrorDetail);
    item.bytes = entry.size_bytes;
    item.risk = StorageRisk::Confirm;
    // The reason is worked out first and reclaimable derived from it, so the two cannot disagree.
    item.blocked_reason = mirror_block_reason(entry, env);
    item.reclaimable = !item.blocked_reason.has_value();
    report.items.push_back(std::move(item));
  }

  // With a safe row of 300 bytes, a blocked safe row of 200 and a model of 500, total_bytes is
  // 1000 and reclaimable_safe_bytes is 300.
  for (const StorageItem& item : report.items) {
    report.total_bytes += item.bytes;
    if (item.risk == StorageRisk::Safe && item.reclaimable) report.reclaimable_safe_bytes += item.bytes;
  }

  auto first = volume_for(kThisComputer, env.app_data_dir);
  if (first) report.volumes.push_back(*first);
  if (app_settings.mirror_root) {
    const std::string& root = *app_settings.mirror_root;
    // all_of is true for an empty string, so an empty setting counts as blank too. The unsigned
    // char parameter matters because isspace is undefined for negative values.
    const bool blank = std::all_of(root.begin(), root.end(), [](unsigned char c) { return std::isspace(c) != 0; });
    if (!blank) {
      auto second = volume_for(kCopiesFolderVolume, fs::path(root));
      // The second volume is listed only if its total or free bytes differ from the first, so a
      // copies folder on the same disk does not normally repeat it. Without a first volume it is
      // listed regardless.
      if (second && (!first || second->total_bytes != first->total_bytes || second->free_bytes != first->free_bytes))
        report.volumes.push_back(*second);
    }
  }
  return report;
}

}  // namespace kestrova::desktop::commands::storage
