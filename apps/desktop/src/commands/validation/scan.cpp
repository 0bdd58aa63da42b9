#include "commands/validation/scan.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <unordered_set>

#include "commands/validation/scan_rules.hpp"

namespace kestrova::desktop::commands::validation {

ScanSnapshot ScanSnapshot::take(const state::OpenProject& project) {
  ScanSnapshot s;
  s.project_id = project.project.project_id;
  s.root = project.root;
  s.mask_root = project.root;
  // An absolute images path replaces the root.
  s.images_dir = project.root / project.project.source.images_path;
  s.images = project.image_records;
  s.annotations.reserve(project.annotations_by_image.size());
  for (const auto& [id, list] : project.annotations_by_image) s.annotations.emplace(id, list);
  s.classes = project.project.classes;
  s.pose_schema = project.project.pose_schema;
  s.cached_hashes.reserve(project.content_hashes.size());
  for (const auto& [id, hash] : project.content_hashes) s.cached_hashes.emplace(id, hash);
  s.file_stamps = project.hash_stamps;
  s.masks = masks_to_check(project.annotations_by_image, project.mask_cache);
  return s;
}

std::vector<MaskToCheck> masks_to_check(const state::ImageMap<std::vector<domain::Annotation>>& annotations,
                                        const state::TextMap<image_engine::mask::MaskTiles>& mask_cache) {
  std::vector<MaskToCheck> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& [image, list] : annotations) {
    for (const domain::Annotation& a : list) {
      const auto* mask = a.geometry.get_if<domain::geometry::Mask>();
      if (!mask || !seen.insert(mask->mask_ref.mask_id).second) continue;
      if (auto cached = mask_cache.find(mask->mask_ref.mask_id); cached != mask_cache.end())
        out.push_back({MaskToCheck::Cached{mask->mask_ref.mask_id, cached->second.pixel_count() == 0}});
      else
        out.push_back({MaskToCheck::Load{mask->mask_ref.mask_id, mask->width, mask->height}});
    }
  }
  return out;
}

FileFacts file_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {errno == ENOENT ? FileFacts::Kind::Missing : FileFacts::Kind::Unreadable, {}};
  if (!S_ISREG(st.st_mode)) return {FileFacts::Kind::Missing, {}};
  if (st.st_size == 0) return {FileFacts::Kind::Empty, {}};
  state::FileStamp stamp;
  stamp.len = static_cast<std::uint64_t>(st.st_size);
  stamp.modified = state::FileStamp::Time{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                          static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  return {FileFacts::Kind::Regular, stamp};
}

bool look_up_files(const ScanSnapshot& snapshot, const std::atomic<bool>& cancel, ScanFacts& facts,
                   std::vector<FileToHash>& files_to_hash) {
  for (const domain::ImageRecord& image : snapshot.images) {
    if (cancel.load()) return false;
    std::optional<std::string> cached;
    if (auto it = facts.content_hashes.find(image.id); it != facts.content_hashes.end()) {
      cached = std::move(it->second);
      facts.content_hashes.erase(it);
    }
    if (domain::image::path_escapes_root(image.relative_path)) continue;
    std::filesystem::path path = snapshot.images_dir / image.relative_path;
    const FileFacts found = file_facts(path);
    switch (found.kind) {
      case FileFacts::Kind::Missing:
        facts.missing_images.insert(image.id);
        continue;
      case FileFacts::Kind::Unreadable:
        facts.host_facts.unreadable_images.insert(image.id);
        continue;
      case FileFacts::Kind::Empty:
        facts.host_facts.zero_byte_images.insert(image.id);
        continue;
      case FileFacts::Kind::Regular:
        break;
    }
    if (!cached) {
      files_to_hash.push_back({image.id, std::move(path), found.stamp});
      continue;
    }
    const auto stamp = snapshot.file_stamps.find(image.id);
    facts.content_hashes.insert_or_assign(image.id, std::move(*cached));
    if (stamp == snapshot.file_stamps.end())
      facts.new_stamps.insert_or_assign(image.id, found.stamp);
    else if (stamp->second != found.stamp)
      files_to_hash.push_back({image.id, std::move(path), found.stamp});
  }
  return true;
}

bool hash_listed_files(std::uint64_t image_count, std::vector<FileToHash> files_to_hash,
                       const std::atomic<bool>& cancel, const ScanProgress& progress, ScanFacts& facts,
                       const HashFn& hash) {
  const std::uint64_t done = image_count - files_to_hash.size();
  if (files_to_hash.empty()) {
    if (image_count > 0) progress(kPhaseHashing, image_count, image_count);
    return true;
  }
  std::vector<std::filesystem::path> paths;
  paths.reserve(files_to_hash.size());
  for (FileToHash& f : files_to_hash) paths.push_back(std::move(f.path));
  auto results = hash_files(
      paths, cancel, [&](std::uint64_t finished) { progress(kPhaseHashing, done + finished, image_count); }, hash);
  if (!results) return false;
  for (std::size_t i = 0; i < files_to_hash.size(); ++i) {
    const domain::ImageId& id = files_to_hash[i].id;
    auto& digest = (*results)[i];
    if (!digest) {
      facts.content_hashes.erase(id);
      facts.host_facts.unreadable_images.insert(id);
      continue;
    }
    facts.new_hashes.insert_or_assign(id, *digest);
    facts.content_hashes.insert_or_assign(id, std::move(*digest));
    facts.new_stamps.insert_or_assign(id, files_to_hash[i].stamp);
  }
  return true;
}

bool check_masks(const std::filesystem::path& mask_root, const std::vector<MaskToCheck>& masks,
                 const std::atomic<bool>& cancel, const ScanProgress& progress, ScanFacts& facts) {
  const auto folder = mask_root / ".kestrova" / "workspace" / "masks";
  const std::uint64_t total = masks.size();
  std::uint64_t count = 0;
  for (const MaskToCheck& mask : masks) {
    if (cancel.load()) return false;
    ++count;
    if (const auto* cached = std::get_if<MaskToCheck::Cached>(&mask.form)) {
      if (cached->empty) facts.empty_masks.insert(cached->mask_id);
    } else {
      const auto& load = std::get<MaskToCheck::Load>(mask.form);
      if (!state::OpenProject::is_well_formed_mask_id(load.mask_id)) {
        facts.host_facts.unloadable_masks.insert(load.mask_id);
      } else if (auto tiles = image_engine::mask::MaskTiles::load(folder / load.mask_id, load.width, load.height);
                 !tiles) {
        facts.host_facts.unloadable_masks.insert(load.mask_id);
      } else if (tiles->pixel_count() == 0) {
        facts.empty_masks.insert(load.mask_id);
      }
    }
    if (count % kMaskProgressEvery == 0 || count == total) progress(kPhaseMasks, count, total);
  }
  return true;
}

std::optional<ScanResult> ScanSnapshot::run(const std::atomic<bool>& cancel, const ScanProgress& progress,
                                            const HashFn& hash) && {
  ScanSnapshot snapshot = std::move(*this);
  ScanFacts facts;
  facts.content_hashes = std::move(snapshot.cached_hashes);
  std::vector<FileToHash> files_to_hash;
  if (!look_up_files(snapshot, cancel, facts, files_to_hash)) return std::nullopt;
  if (!hash_listed_files(snapshot.images.size(), std::move(files_to_hash), cancel, progress, facts, hash))
    return std::nullopt;
  if (!check_masks(snapshot.mask_root, snapshot.masks, cancel, progress, facts)) return std::nullopt;
  // The last poll: once the rules run, a cancel no longer stops the scan.
  if (cancel.load()) return std::nullopt;
  progress(kPhaseRules, 0, 1);
  ScanResult result;
  result.findings = run_rules(snapshot, facts);
  progress(kPhaseRules, 1, 1);
  result.new_hashes = std::move(facts.new_hashes);
  result.new_stamps = std::move(facts.new_stamps);
  return result;
}

}  // namespace kestrova::desktop::commands::validation
