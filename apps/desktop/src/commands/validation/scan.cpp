/*
 * Copies the open project into a snapshot and turns that copy into findings. The copy is spread
 * over tasks that each fill a different member; afterwards the run works from the snapshot and the
 * files on disk. One ScanFacts carries the results from phase to phase: the look-up starts from
 * the cached hashes and picks the files to hash, hashing fills in the digests, the mask check adds
 * its sets, and the rules read the whole. That order matters, because each step relies on what the
 * earlier ones settled. A phase that sees the cancel flag returns false, and the run then yields
 * no result.
 */
#include "commands/validation/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <iterator>
#include <unordered_set>

#include "commands/validation/scan_rules.hpp"
#include "kestrova/platform/beneath.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/parallel.hpp"

namespace kestrova::desktop::commands::validation {
namespace fs = std::filesystem;

using platform::parallel::run_in_parts;

namespace {

// Below these sizes a thread costs more than it saves.
constexpr std::size_t kParallelCopyFrom = 10'000;  // images with annotations
constexpr std::size_t kCopyPart = 1'000;          // images whose annotation lists one part copies
constexpr std::size_t kParallelLookUpFrom = 4'096;  // images
constexpr std::size_t kLookUpPart = 512;

std::size_t helper_threads(std::size_t items) { return hash_worker_count(items, available_threads()); }

}  // namespace

ScanSnapshot ScanSnapshot::take(const editing::OpenProject& project, std::optional<std::size_t> threads) {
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
  // Each pair links a source list to its still empty copy. Nothing is inserted into s.annotations
  // once the nodes are made, so the pointers hold while the parts fill the lists.
  std::vector<std::pair<const List*, List*>> lists;
  // nodes_made means that the node maker has ended, with or without success; nodes_failed tells
  // which.
  std::atomic<bool> nodes_made{false}, nodes_failed{false};
  auto make_nodes = [&] {
    try {
      lists.reserve(by_image.size());
      s.annotations.reserve(by_image.size());
      for (const auto& [id, list] : by_image) lists.emplace_back(&list, &s.annotations.try_emplace(id).first->second);
    } catch (...) {
      // The failure is stored before the wake-up, so a woken part sees it and leaves the
      // incomplete lists alone. Without the wake-up on this path, waiting parts would block
      // forever.
      nodes_failed.store(true);
      nodes_made.store(true);
      nodes_made.notify_all();
      throw;
    }
    nodes_made.store(true);
    nodes_made.notify_all();
  };
  // Parts cover separate index ranges and so write to separate lists, which is why they need no
  // lock. The wait returns at once if the nodes are already made.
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
      [&] { s.file_stamps = project.hash_stamps; },
      [&] { s.masks = masks_to_check(by_image, project.mask_cache); },
  };
  constexpr std::size_t kTables = std::size(tables);
  // The division rounds up: 2,500 images give three list parts, the last with 500, and with the
  // five tables eight tasks. No images give no list parts.
  const std::size_t tasks = kTables + (by_image.size() + kCopyPart - 1) / kCopyPart;
  // The node maker is handed out first, so a list part never waits for a task not yet taken.
  const std::size_t workers = threads.value_or(by_image.size() >= kParallelCopyFrom ? helper_threads(tasks) : 1);
  // With a part size of 1 the begin index is the task number: 0 to 4 pick a table, and 5 is list
  // part 0.
  run_in_parts(tasks, 1, workers, [&](std::size_t task, std::size_t) {
    if (task < kTables)
      tables[task]();
    else
      copy_lists(task - kTables);
  });
  return s;
}

std::vector<MaskToCheck> masks_to_check(const editing::ImageMap<std::vector<domain::Annotation>>& annotations,
                                        const editing::TextMap<image_engine::mask::MaskTiles>& mask_cache) {
  std::vector<MaskToCheck> out;
  // The views point into the annotations' own strings, which stay unchanged during the call, so no
  // id is copied just to spot duplicates.
  std::unordered_set<std::string_view> seen;
  for (const auto& [image, list] : annotations) {
    for (const domain::Annotation& a : list) {
      const auto* mask = a.geometry.get_if<domain::geometry::Mask>();
      // insert reports false for an id already seen, so a later annotation with the same mask adds
      // no entry, even if it names another width or height.
      if (!mask || !seen.insert(mask->mask_ref.mask_id).second) continue;
      // A cached mask is judged here by its pixel count, so the scan does not have to load its
      // file later.
      if (auto cached = mask_cache.find(mask->mask_ref.mask_id); cached != mask_cache.end())
        out.push_back({MaskToCheck::Cached{mask->mask_ref.mask_id, cached->second.pixel_count() == 0}});
      else
        out.push_back({MaskToCheck::Load{mask->mask_ref.mask_id, mask->width, mask->height}});
    }
  }
  return out;
}

namespace {

// `found` is the status call's result, errno still as it left it.
FileFacts facts_of(int found, const struct stat& st) {
  // Only ENOENT counts as missing; another error, such as denied permission, says nothing about
  // whether the file exists and makes it unreadable.
  if (found != 0) return {errno == ENOENT ? FileFacts::Kind::Missing : FileFacts::Kind::Unreadable, {}};
  // A directory or other non-regular file counts as a missing image.
  if (!S_ISREG(st.st_mode)) return {FileFacts::Kind::Missing, {}};
  if (st.st_size == 0) return {FileFacts::Kind::Empty, {}};
  // Length and modification time, down to the nanosecond, form the stamp that decides later
  // whether a cached hash still stands.
  editing::FileStamp stamp;
  stamp.len = static_cast<std::uint64_t>(st.st_size);
  stamp.modified = editing::FileStamp::Time{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                          static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  return {FileFacts::Kind::Regular, stamp};
}

}  // namespace

FileFacts file_facts(const std::filesystem::path& path) {
  struct stat st {};
  const int found = ::stat(path.c_str(), &st);
  return facts_of(found, st);
}

FileFacts file_facts_at(int folder, const std::string& relative_path) {
  struct stat st {};
  // O_PATH yields a descriptor that is good for fstat without opening the file for reading, so the
  // file's own read permission is not needed. If the open fails, facts_of judges by the errno it
  // left.
  const platform::fd_io::UniqueFd file(platform::beneath::open_at(folder, relative_path, O_PATH));
  const int found = file.valid() ? ::fstat(file.get(), &st) : -1;
  return facts_of(found, st);
}

// Works in two passes. The first may run on several threads and writes only to found, one slot per
// image; the second runs on the calling thread and alone changes facts and files_to_hash, so
// neither needs a lock. On entry facts.content_hashes must already hold the cached hashes.
bool look_up_files(const ScanSnapshot& snapshot, const std::atomic<bool>& cancel, ScanFacts& facts,
                   std::vector<FileToHash>& files_to_hash, std::optional<std::size_t> threads) {
  const auto& images = snapshot.images;
  // First the status calls, independent of each other; none for a path that escapes the root.
  std::vector<std::optional<FileFacts>, platform::large_array::Allocator<std::optional<FileFacts>>> found(
      images.size());
  // Set by the first part that sees the cancel, so the other parts stop too. A cancel that comes
  // after the last image was polled does not fail this phase; a later poll picks it up.
  std::atomic<bool> stopped{false};
  // Each look-up then walks only the record's own path, beneath the dataset's folder (an images
  // folder recorded outside it is its own); without the folder, the full path.
  const fs::path inner = platform::beneath::inside(snapshot.root, snapshot.images_dir);
  // With an inner path of "images", the record "a/1.png" is looked up as "images/a/1.png" beneath
  // the root. With a folder of its own the prefix is empty, and "a/1.png" is looked up directly
  // beneath that folder.
  const bool own_root = domain::image::path_escapes_root(inner.native());
  const fs::path prefix = own_root ? fs::path() : inner;
  const platform::fd_io::UniqueFd folder(platform::fd_io::open_retrying(
      (own_root ? snapshot.images_dir : snapshot.root).c_str(), O_PATH | O_DIRECTORY));
  const std::size_t workers =
      threads.value_or(images.size() >= kParallelLookUpFrom ? helper_threads(images.size()) : 1);
  run_in_parts(images.size(), kLookUpPart, workers, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (stopped.load() || cancel.load()) {
        stopped.store(true);
        return;
      }
      const std::string& path = images[i].relative_path;
      // The slot stays empty, so the second pass drops the image's cached hash but puts it in none
      // of the missing, unreadable or empty sets.
      if (domain::image::path_escapes_root(path)) continue;
      found[i] = folder.valid() ? file_facts_at(folder.get(), (prefix / path).native())
                                : file_facts(snapshot.images_dir / path);
    }
  });
  if (stopped.load()) return false;

  // Then the facts, in image order. A cached hash that is kept stays where it is.
  for (std::size_t i = 0; i < images.size(); ++i) {
    const domain::ImageRecord& image = images[i];
    const auto cached = facts.content_hashes.find(image.id);
    const bool has_cached = cached != facts.content_hashes.end();
    const bool keep = found[i] && found[i]->kind == FileFacts::Kind::Regular;
    // The iterator is dead after this erase. That is fine because each case without a regular file
    // moves on to the next image before it would be used again.
    if (has_cached && !keep) facts.content_hashes.erase(cached);
    if (!found[i]) continue;
    switch (found[i]->kind) {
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
    const editing::FileStamp& now = found[i]->stamp;
    // Without a cached hash there is nothing to compare, so the file is hashed whatever its stamp.
    if (!has_cached) {
      files_to_hash.push_back({image.id, snapshot.images_dir / image.relative_path, now});
      continue;
    }
    // A cached hash without a stamp is kept and gains the current one. A differing stamp, say a
    // length of 901 where 900 was stored, sends the file to be hashed again; an equal one leaves
    // nothing to do.
    const auto stamp = snapshot.file_stamps.find(image.id);
    if (stamp == snapshot.file_stamps.end())
      facts.new_stamps.insert_or_assign(image.id, now);
    else if (stamp->second != now)
      files_to_hash.push_back({image.id, snapshot.images_dir / image.relative_path, now});
  }
  return true;
}

bool hash_listed_files(std::uint64_t image_count, std::vector<FileToHash> files_to_hash,
                       const std::atomic<bool>& cancel, const ScanProgress& progress, ScanFacts& facts,
                       const HashFn& hash) {
  // Images that need no hashing count as done from the start: with 100 images and 30 files to
  // hash, five finished files report 75 of 100. The list must not be longer than image_count, or
  // the unsigned subtraction wraps.
  const std::uint64_t done = image_count - files_to_hash.size();
  if (files_to_hash.empty()) {
    if (image_count > 0) progress({.phase = kPhaseHashing, .done = image_count, .total = image_count});
    return true;
  }
  std::vector<std::filesystem::path> paths;
  paths.reserve(files_to_hash.size());
  // Only the paths are moved out; ids and stamps stay behind, and the shared index ties each
  // result to its image.
  for (FileToHash& f : files_to_hash) paths.push_back(std::move(f.path));
  auto results = hash_files(
      paths, cancel, [&](std::uint64_t finished) { progress({.phase = kPhaseHashing, .done = done + finished, .total = image_count}); }, hash);
  if (!results) return false;
  for (std::size_t i = 0; i < files_to_hash.size(); ++i) {
    const domain::ImageId& id = files_to_hash[i].id;
    auto& digest = (*results)[i];
    // One failed file does not end the scan. Its old digest goes, so the rules don't see a hash
    // for content that could not be read, and it gets no new stamp.
    if (!digest) {
      facts.content_hashes.erase(id);
      facts.host_facts.unreadable_images.insert(id);
      continue;
    }
    // This copy has to come before the next line, which moves the digest away.
    facts.new_hashes.insert_or_assign(id, *digest);
    facts.content_hashes.insert_or_assign(id, std::move(*digest));
    // The stamp dates from the look-up, before the bytes were read. If the file changes in
    // between, its next stamp differs from this one and the next scan hashes it again.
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
      // The id is checked before it becomes part of a path, so a malformed one causes no file
      // access and is listed as unloadable.
      if (!editing::OpenProject::is_well_formed_mask_id(load.mask_id)) {
        facts.host_facts.unloadable_masks.insert(load.mask_id);
      } else if (auto tiles = image_engine::mask::MaskTiles::load(folder / load.mask_id, load.width, load.height);
                 !tiles) {
        facts.host_facts.unloadable_masks.insert(load.mask_id);
      } else if (tiles->pixel_count() == 0) {
        facts.empty_masks.insert(load.mask_id);
      }
    }
    // With 60 masks this reports at 25, 50 and 60. An empty list reports nothing.
    if (count % kMaskProgressEvery == 0 || count == total) progress({.phase = kPhaseMasks, .done = count, .total = total});
  }
  return true;
}

std::optional<ScanResult> ScanSnapshot::run(const std::atomic<bool>& cancel, const ScanProgress& progress,
                                            const HashFn& hash) && {
  ScanFacts facts;
  // Moved rather than copied, so the snapshot has no cached hashes afterwards and should be run
  // only once; the rules get the digests through facts.
  facts.content_hashes = std::move(cached_hashes);
  std::vector<FileToHash> files_to_hash;
  if (!look_up_files(*this, cancel, facts, files_to_hash)) return std::nullopt;
  if (!hash_listed_files(images.size(), std::move(files_to_hash), cancel, progress, facts, hash)) return std::nullopt;
  if (!check_masks(mask_root, masks, cancel, progress, facts)) return std::nullopt;
  // The last poll: once the rules run, a cancel no longer stops the scan.
  if (cancel.load()) return std::nullopt;
  progress({.phase = kPhaseRules, .done = 0, .total = 1});
  ScanResult result;
  result.findings = run_rules(*this, facts);
  progress({.phase = kPhaseRules, .done = 1, .total = 1});
  // The tables are moved out only now, because run_rules is handed facts as a whole.
  result.new_hashes = std::move(facts.new_hashes);
  result.new_stamps = std::move(facts.new_stamps);
  return result;
}

}  // namespace kestrova::desktop::commands::validation
