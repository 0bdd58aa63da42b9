/*
 * Locates a project's conflict folders under its mirror folder and loads the saved records.
 * read_conflicts filters the directory listing by name, parses each remaining file and returns the
 * results sorted by image id. Entries it cannot read or parse are left out, so one bad record does
 * not hide the others.
 */
#include "kestrova/project_store/conflicts.hpp"

#include <dirent.h>

#include <algorithm>

#include "file_io.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/mirror.hpp"

namespace kestrova::project_store::conflicts {
namespace fs = std::filesystem;

namespace {

// The extension after the last dot, that dot not leading the name, is exactly "json".
bool is_record_name(std::string_view name) {
  // For example, "a.json" passes, while ".json" (its dot is at 0), "a.json.tmp" and "a.JSON" do
  // not.
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

}  // namespace

fs::path conflicts_dir(const fs::path& app_data_dir, const domain::ProjectId& project) {
  return mirror::mirror_dir(app_data_dir, project) / kConflictsFolder;
}

fs::path conflict_masks_dir(const fs::path& app_data_dir, const domain::ProjectId& project) {
  return conflicts_dir(app_data_dir, project) / kMasksFolder;
}

std::vector<PendingConflict> read_conflicts(const fs::path& app_data_dir, const domain::ProjectId& project) {
  std::vector<PendingConflict> out;
  const fs::path folder = conflicts_dir(app_data_dir, project);
  DIR* dir = ::opendir(folder.c_str());
  // A missing folder and one that cannot be opened both give an empty list.
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (!is_record_name(name)) continue;
    auto text = detail::read_record_file(folder / std::string(name), std::nullopt);
    if (!text) continue;
    auto parsed = platform::json::from_text<PendingConflict>(*text);
    if (!parsed) {
      platform::log::warn(kLogTarget, kUnreadableWarning, {{"error", parsed.error().text()}});
      continue;
    }
    out.push_back(std::move(*parsed));
  }
  ::closedir(dir);
  // readdir promises no order, so sorting by the id's text keeps the result the same between runs.
  std::stable_sort(out.begin(), out.end(), [](const PendingConflict& a, const PendingConflict& b) {
    return a.image.id.to_string() < b.image.id.to_string();
  });
  return out;
}

}  // namespace kestrova::project_store::conflicts
