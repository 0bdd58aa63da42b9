/*
 * Brings the mask tiles named by a set of annotations from one dataset to another, copying the
 * tiles whose bytes differ. copy_changed_masks names the target folder and hands over to
 * copy_tiles_of, which checks that the source folder isn't reached through a link before
 * copy_mask_tiles walks the masks. A failed tile is logged and clears the complete flag, while the
 * walk goes on. With remove_erased, tiles the source no longer has are deleted once a mask's
 * copies have succeeded.
 */
#include "kestrova/sync/masks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_set>
#include <variant>

#include "kestrova/editing/open_project.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/mirror_copy.hpp"
#include "kestrova/sync/progress.hpp"
#include "kestrova/sync/share_files.hpp"

namespace kestrova::sync {
namespace fs = std::filesystem;
namespace log = platform::log;

// The last dot decides, so "a.tmp.bin" passes, while ".bin" is refused because nothing stands
// before its dot.
bool is_tile_name(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "bin";
}

// Ids that fail the well-formed test are left out, because the ids kept here become folder names
// under the masks folders. Sorting comes first since std::unique merges just neighbouring
// duplicates; annotations sharing a mask then cost one visit.
std::vector<std::string> mask_ids_of(const std::vector<domain::Annotation>& annotations) {
  std::vector<std::string> ids;
  for (const auto& a : annotations) {
    const auto* mask = std::get_if<domain::geometry::Mask>(&a.geometry);
    if (mask != nullptr && editing::OpenProject::is_well_formed_mask_id(mask->mask_ref.mask_id))
      ids.push_back(mask->mask_ref.mask_id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

fs::path workspace_masks_dir(const fs::path& dataset_root) { return dataset_root / ".kestrova" / "workspace" / "masks"; }

namespace {

std::string shown_path(const fs::path& p) { return platform::utf8::lossy(p.native()); }

// Both sides are regular files of one size holding the same bytes. The source was listed as a
// regular file; the target is examined before it is opened, sizes are compared before any byte.
bool same_tile(const fs::path& source, const fs::path& target, std::string& source_bytes, std::string& target_bytes) {
  auto there = examine(target);
  // A missing target, a link or a failed look counts as different, which sends the tile on to the
  // copy.
  if (!there || !*there || !S_ISREG((*there)->st_mode)) return false;
  auto here = open_regular_file(source);
  if (!here || here->meta.st_size != (*there)->st_size) return false;
  auto opened = open_regular_file(target);
  if (!opened || opened->meta.st_size != here->meta.st_size) return false;
  return read_exactly(*here, source_bytes) && read_exactly(*opened, target_bytes) && source_bytes == target_bytes;
}

// The target's tiles that the source no longer has; false when one could not be removed.
bool remove_other_tiles(const fs::path& target_dir, const std::unordered_set<std::string>& kept) {
  auto listed = list_folder(target_dir);
  if (!listed) return false;
  if (!*listed) return true;
  bool ok = true;
  for (const FolderEntry& entry : **listed) {
    if (!is_tile_name(entry.name) || kept.contains(entry.name)) continue;
    const fs::path path = target_dir / entry.name;
    // Removed beneath the dataset folder: never a file reached through a link out of the share.
    if (auto removed = project_store::atomic::remove_file(path); !removed && removed.error().code() != ENOENT) {
      log::warn(kLogTarget, kTileRemoveWarning, {{"error", removed.error().text()}, {"path", shown_path(path)}});
      ok = false;
    }
  }
  return ok;
}

}  // namespace

MaskCopy copy_mask_tiles(const fs::path& source_root, const fs::path& target_root,
                         const std::vector<domain::Annotation>& annotations, bool remove_erased,
                         const CancelTest& cancelled, const MaskProgress& progress) {
  const std::vector<std::string> ids = mask_ids_of(annotations);
  MaskCopy out;
  if (ids.empty()) {
    if (progress) progress(0, 0, 0, std::nullopt);
    return out;
  }
  const std::uint64_t n = ids.size();
  // Spreads the reports over the run: 1000 masks give a step of 5, so reports come at 5, 10 and so
  // on, while fewer than 400 masks give a step of 1 and a report for each.
  const std::uint64_t step = std::max<std::uint64_t>(n / 200, 1);
  std::uint64_t counted = 0, last_reported = 0, bytes = 0;
  std::string source_bytes, target_bytes;  // reused from tile to tile
  for (const std::string& id : ids) {
    if (cancelled && cancelled()) {
      out.complete = false;
      break;
    }
    const std::uint64_t k = ++counted;
    if (k == n || k - last_reported >= step) {
      if (progress) progress(k, n, bytes, "masks/" + id);
      last_reported = k;
    }
    const fs::path source_dir = source_root / id;
    const fs::path target_dir = target_root / id;
    auto listed = list_folder(source_dir);
    if (!listed) {
      log::warn(kLogTarget, kMaskReadWarning, {{"error", listed.error().text()}, {"source_dir", shown_path(source_dir)}});
      out.complete = false;
      continue;
    }
    // A source without this mask's folder leaves the target's tiles alone, even with
    // remove_erased.
    if (!*listed) continue;
    bool failed = false;
    std::unordered_set<std::string> names;
    for (const FolderEntry& entry : **listed) {
      if (entry.kind != EntryKind::File || !is_tile_name(entry.name)) continue;
      // Recorded before the comparison, so unchanged tiles are also kept when the others are
      // removed.
      names.insert(entry.name);
      const fs::path source = source_dir / entry.name;
      const fs::path target = target_dir / entry.name;
      if (same_tile(source, target, source_bytes, target_bytes)) continue;
      auto copied = project_store::mirror::copy_atomically(source, target, source_root);
      if (copied) {
        out.files_copied += 1;
        bytes += *copied;
      } else {
        log::warn(kLogTarget, kTileCopyWarning, {{"error", copied.error().to_string()}, {"dest", shown_path(target)}});
        failed = true;
      }
    }
    // Nothing is deleted after a failed copy, so the target doesn't lose old tiles while new ones
    // are missing.
    if (remove_erased && !failed && !remove_other_tiles(target_dir, names)) failed = true;
    if (failed) out.complete = false;
  }
  // The closing report has no path; after a cancel it shows how many masks were started, for
  // example 3 of 10.
  if (progress) progress(counted, n, bytes, std::nullopt);
  return out;
}

namespace {

// The workspace mask folder, when each folder on the way to it is the root's own folder or not
// there.
std::optional<fs::path> own_masks_dir(const fs::path& dataset_root) {
  fs::path at = dataset_root;
  for (const char* name : {".kestrova", "workspace", "masks"}) {
    at /= name;
    auto seen = examine(at);
    if (!seen) return std::nullopt;
    if (!*seen) break;  // not there: no tiles to read, nothing to follow
    // examine does not follow links, so a link to a folder fails this test as well.
    if (!S_ISDIR((*seen)->st_mode)) return std::nullopt;
  }
  return workspace_masks_dir(dataset_root);
}

}  // namespace

MaskCopy copy_tiles_of(const fs::path& source_dataset_root, const fs::path& target_root,
                       const std::vector<domain::Annotation>& annotations, bool remove_erased,
                       const CancelTest& cancelled, const MaskProgress& progress) {
  const auto source = own_masks_dir(source_dataset_root);
  if (source) return copy_mask_tiles(*source, target_root, annotations, remove_erased, cancelled, progress);
  log::warn(kLogTarget, kMaskReadWarning,
            {{"error", std::string(kMasksLinkedOut)}, {"source_dir", shown_path(workspace_masks_dir(source_dataset_root))}});
  if (progress) progress(0, 0, 0, std::nullopt);
  // Without a usable source folder nothing is copied, so the result is complete just when the
  // annotations name no masks.
  return MaskCopy{0, mask_ids_of(annotations).empty()};
}

MaskCopy copy_changed_masks(const fs::path& source_dataset_root, const fs::path& target_dataset_root,
                            const std::vector<domain::Annotation>& annotations, bool remove_erased,
                            const CancelTest& cancelled, const MaskProgress& progress) {
  return copy_tiles_of(source_dataset_root, workspace_masks_dir(target_dataset_root), annotations, remove_erased,
                       cancelled, progress);
}

}  // namespace kestrova::sync
