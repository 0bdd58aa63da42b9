#include "commands/validation/snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "kestrova/platform/parallel.hpp"

namespace kestrova::desktop::commands::validation {

using platform::parallel::run_in_parts;

namespace {

// Below these sizes a thread costs more than it saves.
constexpr std::size_t kParallelCopyFrom = 10'000;  // images with annotations
constexpr std::size_t kCopyPart = 1'000;          // images whose annotation lists one part copies

std::size_t helper_threads(std::size_t items) {
  return validator::scan::hash_worker_count(items, validator::scan::available_threads());
}

}  // namespace

ScanSnapshot take_snapshot(const editing::OpenProject& project, std::optional<std::size_t> threads) {
  ScanSnapshot s;
  s.project_id = project.project.project_id;
  s.root = project.root;
  s.mask_root = project.root;
  // An absolute images path replaces the root.
  s.images_dir = project.root / project.project.source.images_path;
  s.classes = project.project.classes;
  s.pose_schema = project.project.pose_schema;

  // Fresh memory costs most here: the system hands it over page by page. So the copy is spread
  // over a few threads: the other tables beside the map's nodes, then the annotation lists in
  // parts once the nodes are made.
  using List = std::vector<domain::Annotation>;
  const auto& by_image = project.annotations_by_image;
  std::vector<std::pair<const List*, List*>> lists;
  std::atomic<bool> nodes_made{false}, nodes_failed{false};
  auto make_nodes = [&] {
    try {
      lists.reserve(by_image.size());
      s.annotations.reserve(by_image.size());
      // Images without annotations have no list to check.
      for (const auto& [id, list] : by_image)
        if (!list.empty()) lists.emplace_back(&list, &s.annotations.try_emplace(id).first->second);
    } catch (...) {
      nodes_failed.store(true);
      nodes_made.store(true);
      nodes_made.notify_all();
      throw;
    }
    nodes_made.store(true);
    nodes_made.notify_all();
  };
  auto copy_lists = [&](std::size_t part) {
    nodes_made.wait(false);
    if (nodes_failed.load()) return;  // its failure is the one rethrown
    const std::size_t end = std::min(lists.size(), (part + 1) * kCopyPart);
    for (std::size_t i = part * kCopyPart; i < end; ++i) *lists[i].second = *lists[i].first;
  };
  const std::function<void()> tables[] = {
      make_nodes,
      [&] { s.images.assign(project.image_records.begin(), project.image_records.end()); },
      [&] {
        s.cached_hashes.reserve(project.content_hashes.size());
        for (const auto& [id, hash] : project.content_hashes) s.cached_hashes.emplace(id, hash);
      },
      [&] {
        s.file_stamps.reserve(project.hash_stamps.size());
        for (const auto& [id, stamp] : project.hash_stamps) s.file_stamps.emplace(id, stamp);
      },
      [&] { s.masks = masks_to_check(by_image, project.mask_cache); },
  };
  constexpr std::size_t kTables = std::size(tables);
  const std::size_t tasks = kTables + (by_image.size() + kCopyPart - 1) / kCopyPart;
  // The node maker is handed out first, so a list part never waits for a task not yet taken.
  const std::size_t workers = threads.value_or(by_image.size() >= kParallelCopyFrom ? helper_threads(tasks) : 1);
  run_in_parts(tasks, 1, workers, [&](std::size_t task, std::size_t) {
    if (task < kTables)
      tables[task]();
    else
      copy_lists(task - kTables);
  });
  return s;
}

std::vector<MaskToCheck> masks_to_check(const editing::AnnotationLists& annotations,
                                        const editing::TextMap<image_engine::mask::MaskTiles>& mask_cache) {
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

}  // namespace kestrova::desktop::commands::validation
