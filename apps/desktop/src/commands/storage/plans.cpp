/*
 * Turns an Env snapshot and the list of local copies into a Plan: entries to remove, the roots
 * that bound the removal and, for partial downloads, perhaps a reason why nothing can go.
 * plan_category picks the planner by key, and the planners choose entries by name, type, age or
 * rank. Ages are measured against the snapshot's time, not a fresh clock reading, so one plan
 * judges its files at a single moment. An entry with an owner needs that copy's slot claimed
 * before it is removed.
 */
#include "commands/storage/plans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "kestrova/platform/utf8.hpp"
#include "paths/temp_folder.hpp"

namespace kestrova::desktop::commands::storage {
namespace fs = std::filesystem;
using platform::time::Timestamp;

namespace {

enum class Kind { File, Folder, Other };

struct Listed {
  fs::path path;
  std::string name;  // as text, invalid sequences replaced
  Kind kind = Kind::Other;
};

// Uses the type from the listing and asks fstatat only when the file system reports DT_UNKNOWN. A
// link becomes Other either way, so walk_files neither enters it nor plans it.
Kind kind_of(int dir, const dirent& e) {
  switch (e.d_type) {
    case DT_REG: return Kind::File;
    case DT_DIR: return Kind::Folder;
    case DT_UNKNOWN: break;
    default: return Kind::Other;
  }
  struct stat st{};
  if (::fstatat(dir, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Other;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  return Kind::Other;
}

// Listing order; a folder that cannot be listed, or is a link, gives nothing.
std::vector<Listed> list_folder(const fs::path& folder) {
  std::vector<Listed> out;
  if (!usable_root(folder)) return out;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return out;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    // The path is built from the raw bytes, so it still opens a name that is not valid UTF-8; the
    // converted name serves for matching.
    out.push_back(Listed{folder / std::string(raw), platform::utf8::lossy(raw), kind_of(::dirfd(listing), *e)});
  }
  ::closedir(listing);
  return out;
}

struct Timed {
  fs::path path;
  Timestamp at;
};

// Newest first; equal times keep listing order.
void newest_first(std::vector<Timed>& items) {
  std::stable_sort(items.begin(), items.end(), [](const Timed& a, const Timed& b) { return a.at > b.at; });
}

// An unreadable time counts as the epoch, so such an item sorts behind those with later times and
// does not take the place of the newest one, which is kept.
Timestamp time_or_epoch(const fs::path& path) { return modified_at(path).value_or(Timestamp{}); }

// The profiling folder sits in the shared temporary folder, where anyone may create that name:
// it is used only when it is a real folder of this user's.
bool owned_folder_or_absent(const fs::path& folder) {
  struct stat st{};
  // An absent folder is accepted, since listing it gives no entries; another lstat failure refuses
  // it.
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Entries of any type qualify by age, folders included. A refused folder is not added to the roots
// either, so the plan permits no removal there.
Plan plan_profiles(const Env& env) {
  Plan plan;
  const fs::path folder = env.temp_dir / std::string(paths::kOrtProfilesFolder);
  if (!owned_folder_or_absent(folder)) return plan;
  plan.roots.push_back(folder);
  for (const Listed& entry : list_folder(folder))
    if (old_enough(modified_at(entry.path), env.now, kProfileAgeSeconds)) plan.entries.push_back({entry.path, {}});
  return plan;
}

// Keeps the newest backup of each dataset and plans the older ones: three backups give two
// entries, a single one gives none. Age plays no part.
Plan plan_backups(const Env& env, const std::vector<project_store::mirror::MirrorLink>& mirrors) {
  struct Dataset {
    fs::path root;
    std::optional<std::string> owner;
  };
  std::vector<Dataset> datasets;
  for (const auto& link : mirrors) datasets.push_back({fs::path(link.local_root), link.project_id.to_string()});
  // The open project need not be a local copy. Its root is then added without an owner, so its
  // backups need no slot; a root already listed keeps its owner and is not planned twice.
  if (env.open_project_root) {
    const bool listed = std::any_of(datasets.begin(), datasets.end(),
                                    [&](const Dataset& d) { return d.root == *env.open_project_root; });
    if (!listed) datasets.push_back({*env.open_project_root, std::nullopt});
  }
  Plan plan;
  for (const Dataset& dataset : datasets) {
    const fs::path folder = dataset.root / ".kestrova" / "backups";
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // list_folder gives nothing both for an empty folder and for one it cannot open. The probe
    // tells them apart, so an unreadable folder does not become a root.
    DIR* probe = ::opendir(folder.c_str());
    if (probe == nullptr) continue;
    ::closedir(probe);
    std::vector<Timed> backups;
    for (const Listed& entry : list_folder(folder))
      if (entry.kind == Kind::Folder && entry.name.starts_with(kBackupPrefix))
        backups.push_back({entry.path, time_or_epoch(entry.path)});
    newest_first(backups);
    // Index 0 is the newest and stays, so the loop starts at 1.
    for (std::size_t i = 1; i < backups.size(); ++i) plan.entries.push_back({backups[i].path, dataset.owner});
    plan.roots.push_back(folder);
  }
  return plan;
}

Plan plan_partials(const Env& env, const std::vector<project_store::mirror::MirrorLink>& mirrors) {
  Plan plan;
  bool busy = false;
  for (const auto& link : mirrors) {
    const std::string key = link.project_id.to_string();
    // Part files of a busy copy may belong to the running transfer, so the whole copy is left out,
    // and its folder is not a root.
    if (env.busy_projects.contains(key)) {
      busy = true;
      continue;
    }
    const fs::path root(link.local_root);
    if (!usable_root(root)) continue;
    // The key goes along as owner because a sync may start after the snapshot; delete_plan then
    // finds the slot taken and passes the entry over.
    walk_files(root, kCopyPartSuffix, key, plan.entries);
    plan.roots.push_back(root);
  }
  if (env.segmenter_job_running) {
    busy = true;
  } else if (usable_root(env.models_dir)) {
    walk_files(env.models_dir, kModelPartSuffix, std::nullopt, plan.entries);
    plan.roots.push_back(env.models_dir);
  }
  // The reason is set only when there is nothing to remove. With one busy copy and one leftover in
  // another, the plan goes ahead without it.
  if (plan.entries.empty() && busy) plan.blocked_reason = std::string(kDownloadRunningReason);
  return plan;
}

}  // namespace

bool usable_root(const fs::path& folder) {
  struct stat st{};
  // ENOTDIR means that something higher in the path is not a folder, so nothing exists at this
  // path, as with ENOENT. Other errors, such as a denied permission, make the folder unusable.
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return S_ISDIR(st.st_mode);
}

std::optional<Timestamp> modified_at(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Timestamp(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

bool old_enough(std::optional<Timestamp> at, Timestamp now, std::int64_t limit_seconds) {
  // An unknown time keeps the file, and so does a time in the future, as can happen after the
  // clock is set back.
  if (!at || *at > now) return false;
  // The cast drops fractions, so an age of 599.9 seconds counts as 599 and misses a limit of 600.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *at).count() >= limit_seconds;
}

void walk_files(const fs::path& folder, std::string_view suffix, const std::optional<std::string>& owner,
                std::vector<PlanEntry>& entries) {
  for (const Listed& entry : list_folder(folder)) {
    // Folders are entered whatever their name, so one that itself ends in the suffix is searched
    // but not planned.
    if (entry.kind == Kind::Folder) {
      walk_files(entry.path, suffix, owner, entries);
    } else if (entry.kind == Kind::File && entry.name.ends_with(suffix)) {
      entries.push_back({entry.path, owner});
    }
  }
}

// The newest matching file is taken for the log in use and kept; the others are planned whatever
// their age, so three logs give two entries.
Plan plan_logs(const Env& env) {
  Plan plan;
  if (!env.log_dir) return plan;
  plan.roots.push_back(*env.log_dir);
  std::vector<Timed> logs;
  for (const Listed& entry : list_folder(*env.log_dir))
    if (entry.kind == Kind::File && entry.name.starts_with(kLogFilePrefix))
      logs.push_back({entry.path, time_or_epoch(entry.path)});
  newest_first(logs);
  for (std::size_t i = 1; i < logs.size(); ++i) plan.entries.push_back({logs[i].path, {}});
  return plan;
}

Plan plan_indexes(const Env& env) {
  Plan plan;
  const fs::path folder = env.app_data_dir / std::string(kIndexesFolder);
  plan.roots.push_back(folder);
  struct Group {
    std::vector<fs::path> files;
    std::optional<Timestamp> newest;
  };
  std::vector<std::string> stems;  // first-seen order
  std::map<std::string, Group, std::less<>> groups;
  for (const Listed& entry : list_folder(folder)) {
    if (entry.kind != Kind::File) continue;
    const std::size_t dot = entry.name.find('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string_view stem = std::string_view(entry.name).substr(0, dot);
    const std::string_view rest = std::string_view(entry.name).substr(dot + 1);
    if (rest.find("sqlite") == std::string_view::npos) continue;
    const auto at = modified_at(entry.path);
    // Leftovers such as abc.building.sqlite are judged singly by the shorter limit of 3600
    // seconds. They stay out of the group, so a recent one does not make an old index look fresh.
    if (rest.starts_with("building.") || rest.starts_with("stale-") || rest.starts_with("corrupt-")) {
      if (old_enough(at, env.now, kLeftoverAgeSeconds)) plan.entries.push_back({entry.path, {}});
      continue;
    }
    auto [it, fresh] = groups.try_emplace(std::string(stem));
    if (fresh) stems.emplace_back(stem);
    it->second.files.push_back(entry.path);
    // The newest file decides for the group: with files 40 and 2 days old the group counts as 2
    // days old, short of the 30 days that 2592000 seconds make, and both stay.
    if (at && (!it->second.newest || *at > *it->second.newest)) it->second.newest = at;
  }
  for (const std::string& stem : stems) {
    const Group& group = groups.at(stem);
    if (env.open_project_id == stem || env.busy_projects.contains(stem)) continue;
    if (!old_enough(group.newest, env.now, kIndexAgeSeconds)) continue;
    for (const fs::path& file : group.files) plan.entries.push_back({file, {}});
  }
  return plan;
}

std::optional<Plan> plan_category(std::string_view key, const Env& env,
                                  const std::vector<project_store::mirror::MirrorLink>& mirrors) {
  if (key == kPartialDownloads) return plan_partials(env, mirrors);
  if (key == kStaleIndexes) return plan_indexes(env);
  if (key == kRepairBackups) return plan_backups(env, mirrors);
  if (key == kLogs) return plan_logs(env);
  if (key == kOrtProfiles) return plan_profiles(env);
  return std::nullopt;
}

}  // namespace kestrova::desktop::commands::storage
