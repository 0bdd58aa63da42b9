/*
 * Chooses the image records for an export and reduces source paths to their part below the dataset
 * folders. A record passes when its status is listed and none of its QC tags is excluded. Path
 * normalization works on split components: it skips leading image and split folders, then joins
 * the rest again.
 */
#include "kestrova/export/selection/selection.hpp"

#include <algorithm>

#include "kestrova/domain/layout.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::export_selection {

// The result points into `records`, in input order, so that storage has to outlive it. An empty
// status list selects nothing, while an empty tag list excludes nothing.
std::vector<const ImageRecord*> select(std::span<const ImageRecord> records, const ExportFilter& filter) {
  bool wanted[6] = {};
  for (WorkflowStatus s : filter.statuses) wanted[static_cast<std::size_t>(s) % 6] = true;
  std::vector<const ImageRecord*> out;
  if (filter.statuses.empty()) return out;
  for (const ImageRecord& record : records) {
    if (!wanted[static_cast<std::size_t>(record.workflow_status) % 6]) continue;
    bool excluded = false;
    if (!filter.exclude_qc_tags.empty()) {
      for (const auto& tag : record.qc_tags) {
        const std::string key = tag.key();
        if (std::find(filter.exclude_qc_tags.begin(), filter.exclude_qc_tags.end(), key) !=
            filter.exclude_qc_tags.end()) {
          excluded = true;
          break;
        }
      }
    }
    if (!excluded) out.push_back(&record);
  }
  return out;
}

// The parts are views into `path`. A `..` is dropped, not resolved: `a/../b` gives `a` and `b`.
std::vector<std::string_view> name_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string normalized_source_relative_path(std::string_view relative_path) {
  using platform::utf8::equals_ignoring_ascii_case;
  std::vector<std::string_view> parts = name_components(relative_path);
  std::size_t first = 0;
  if (!parts.empty() && equals_ignoring_ascii_case(parts[0], "images")) {
    first = 1;
    if (parts.size() > 1 && domain::layout::is_split_dir_name(parts[1])) first = 2;
  } else if (!parts.empty() && domain::layout::is_split_dir_name(parts[0])) {
    first = 1;
    // Needs a component after the image folder: `train/images` keeps `images`, since it may be the
    // file itself.
    if (parts.size() - first >= 2 &&
        (equals_ignoring_ascii_case(parts[1], "images") || equals_ignoring_ascii_case(parts[1], "img") ||
         equals_ignoring_ascii_case(parts[1], "jpegimages")))
      first = 2;
  }
  std::string out;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace kestrova::export_selection
