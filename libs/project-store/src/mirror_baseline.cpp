/*
 * Stores the baseline of a mirror, the revision recorded for each image, as one JSON line per
 * image in the mirror's folder. Reading gathers the lines into a map, and both writers go through
 * one template that replaces the whole file.
 */
#include "kestrova/project_store/mirror_baseline.hpp"

#include "file_io.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/json_lines.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/mirror.hpp"

namespace kestrova::project_store::mirror {

std::filesystem::path baseline_path(const std::filesystem::path& app_data_dir, const domain::ProjectId& project) {
  return mirror_dir(app_data_dir, project) / std::string(kBaselineFileName);
}

// A file that cannot be read gives an empty baseline, which the caller cannot tell from one
// without rows.
Baseline read_baseline(const std::filesystem::path& app_data_dir, const domain::ProjectId& project) {
  Baseline out;
  auto text = detail::read_text_file(baseline_path(app_data_dir, project));
  if (!text) return out;
  platform::json::JsonLines lines(*text);
  while (auto line = lines.next()) {
    auto entry = platform::json::from_text<BaselineEntry>(line->text);
    if (!entry) {
      platform::log::warn(kBaselineLogTarget, kUnreadableBaselineRowWarning, {{"error", entry.error().text()}});
      // A bad line costs its own image alone; the rows after it are still read.
      continue;
    }
    // If an image appears twice, the later line wins.
    out.insert_or_assign(entry->image_id, entry->revision);
  }
  return out;
}

namespace {

// Accepts the map as well as the vector of entries, since both unpack into an image id and a
// revision. Rows are written in the order the container gives them.
template <class Rows>
std::expected<void, ProjectStoreError> write_rows(const std::filesystem::path& app_data_dir,
                                                  const domain::ProjectId& project, const Rows& rows) {
  const std::filesystem::path folder = mirror_dir(app_data_dir, project);
  // The folder has to exist before the file is written into it, and a first write may come before
  // anything else has made it.
  if (auto made = atomic::create_dir_all(folder); !made)
    return std::unexpected(ProjectStoreError(ProjectStoreError::CreateDir{folder, std::move(made.error())}));
  std::string text;
  // The 64 bytes per row are just a size hint; the string grows if rows are longer.
  text.reserve(rows.size() * 64);
  for (const auto& [image_id, revision] : rows) {
    platform::json::append_compact(text, BaselineEntry{image_id, revision});
    text += '\n';
  }
  // The text replaces the old file as a whole, so rows missing from the input are gone afterwards.
  auto written = atomic::write_replacing(folder / std::string(kBaselineFileName), text, atomic::Durability::durable);
  if (!written) return std::unexpected(ProjectStoreError(std::move(written.error())));
  return {};
}

}  // namespace

std::expected<void, ProjectStoreError> write_baseline_revisions(const std::filesystem::path& app_data_dir,
                                                                const domain::ProjectId& project,
                                                                const Baseline& revisions) {
  return write_rows(app_data_dir, project, revisions);
}

std::expected<void, ProjectStoreError> write_baseline_rows(const std::filesystem::path& app_data_dir,
                                                           const domain::ProjectId& project,
                                                           const std::vector<BaselineEntry>& rows) {
  return write_rows(app_data_dir, project, rows);
}

}  // namespace kestrova::project_store::mirror
