#include "kestrova/validator/scan/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "kestrova/domain/geometry.hpp"
#include "kestrova/image_engine/mask.hpp"
#include "kestrova/platform/beneath.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/parallel.hpp"
#include "kestrova/validator/scan/scan_rules.hpp"

namespace kestrova::validator::scan {
namespace fs = std::filesystem;

using platform::parallel::run_in_parts;

namespace {

// Below these sizes a thread costs more than it saves.
constexpr std::size_t kParallelLookUpFrom = 4'096;  // images
constexpr std::size_t kLookUpPart = 512;

std::size_t helper_threads(std::size_t items) { return hash_worker_count(items, available_threads()); }

// `found` is the status call's result, errno still as it left it.
FileFacts facts_of(int found, const struct stat& st) {
  if (found != 0) return {errno == ENOENT ? FileFacts::Kind::Missing : FileFacts::Kind::Unreadable, {}};
  if (!S_ISREG(st.st_mode)) return {FileFacts::Kind::Missing, {}};
  if (st.st_size == 0) return {FileFacts::Kind::Empty, {}};
  FileStamp stamp;
  stamp.len = static_cast<std::uint64_t>(st.st_size);
  stamp.modified = FileStamp::Time{static_cast<std::int64_t>(st.st_mtim.tv_sec),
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
  const platform::fd_io::UniqueFd file(platform::beneath::open_at(folder, relative_path, O_PATH));
  const int found = file.valid() ? ::fstat(file.get(), &st) : -1;
  return facts_of(found, st);
}

bool look_up_files(const ScanSnapshot& snapshot, const platform::work::Controls& controls, ScanFacts& facts,
                   std::vector<FileToHash>& files_to_hash, std::optional<std::size_t> threads) {
  const auto& images = snapshot.images;
  // First the status calls, independent of each other; none for a path that escapes the root.
  std::vector<std::optional<FileFacts>, platform::large_array::Allocator<std::optional<FileFacts>>> found(
      images.size());
  std::atomic<bool> stopped{false};
  // Each look-up then walks only the record's own path, beneath the dataset's folder (an images
  // folder recorded outside it is its own); without the folder, the full path.
  const fs::path inner = platform::beneath::inside(snapshot.root, snapshot.images_dir);
  const bool own_root = domain::image::path_escapes_root(inner.native());
  const fs::path prefix = own_root ? fs::path() : inner;
  const platform::fd_io::UniqueFd folder(platform::fd_io::open_retrying(
      (own_root ? snapshot.images_dir : snapshot.root).c_str(), O_PATH | O_DIRECTORY));
  const std::size_t workers =
      threads.value_or(images.size() >= kParallelLookUpFrom ? helper_threads(images.size()) : 1);
  run_in_parts(images.size(), kLookUpPart, workers, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (stopped.load() || controls.cancelled()) {
        stopped.store(true);
        return;
      }
      const std::string& path = images[i].relative_path;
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
    const FileStamp& now = found[i]->stamp;
    if (!has_cached) {
      files_to_hash.push_back({image.id, snapshot.images_dir / image.relative_path, now});
      continue;
    }
    const auto stamp = snapshot.file_stamps.find(image.id);
    if (stamp == snapshot.file_stamps.end())
      facts.new_stamps.insert_or_assign(image.id, now);
    else if (stamp->second != now)
      files_to_hash.push_back({image.id, snapshot.images_dir / image.relative_path, now});
  }
  return true;
}

bool hash_listed_files(std::uint64_t image_count, std::vector<FileToHash> files_to_hash,
                       const platform::work::Controls& controls, ScanFacts& facts, const HashFn& hash) {
  const std::uint64_t done = image_count - files_to_hash.size();
  if (files_to_hash.empty()) {
    if (image_count > 0) controls.progress({.phase = kPhaseHashing, .done = image_count, .total = image_count});
    return true;
  }
  std::vector<std::filesystem::path> paths;
  paths.reserve(files_to_hash.size());
  for (FileToHash& f : files_to_hash) paths.push_back(std::move(f.path));
  const platform::work::Controls files{controls.is_cancelled, [&](const platform::work::Progress& p) {
                                         controls.progress(
                                             {.phase = kPhaseHashing, .done = done + p.done, .total = image_count});
                                       }};
  auto results = hash_files(paths, files, hash);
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
                 const platform::work::Controls& controls, ScanFacts& facts) {
  const auto folder = mask_root / ".kestrova" / "workspace" / "masks";
  const std::uint64_t total = masks.size();
  std::uint64_t count = 0;
  for (const MaskToCheck& mask : masks) {
    if (controls.cancelled()) return false;
    ++count;
    if (const auto* cached = std::get_if<MaskToCheck::Cached>(&mask.form)) {
      if (cached->empty) facts.empty_masks.insert(cached->mask_id);
    } else {
      const auto& load = std::get<MaskToCheck::Load>(mask.form);
      if (!domain::geometry::is_well_formed_mask_id(load.mask_id)) {
        facts.host_facts.unloadable_masks.insert(load.mask_id);
      } else if (auto tiles = image_engine::mask::MaskTiles::load(folder / load.mask_id, load.width, load.height);
                 !tiles) {
        facts.host_facts.unloadable_masks.insert(load.mask_id);
      } else if (tiles->pixel_count() == 0) {
        facts.empty_masks.insert(load.mask_id);
      }
    }
    if (count % kMaskProgressEvery == 0 || count == total)
      controls.progress({.phase = kPhaseMasks, .done = count, .total = total});
  }
  return true;
}

std::expected<ScanResult, domain::ErrorEnvelope> ScanSnapshot::run(const platform::work::Controls& controls,
                                                                   const HashFn& hash) && {
  const auto cancelled = [] {
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kCancelledCode), std::string(kCancelledMessage)));
  };
  ScanFacts facts;
  facts.content_hashes = std::move(cached_hashes);
  std::vector<FileToHash> files_to_hash;
  if (!look_up_files(*this, controls, facts, files_to_hash)) return cancelled();
  if (!hash_listed_files(images.size(), std::move(files_to_hash), controls, facts, hash)) return cancelled();
  if (!check_masks(mask_root, masks, controls, facts)) return cancelled();
  // The last poll: once the rules run, a cancel no longer stops the scan.
  if (controls.cancelled()) return cancelled();
  controls.progress({.phase = kPhaseRules, .done = 0, .total = 1});
  ScanResult result;
  result.findings = run_rules(*this, facts);
  controls.progress({.phase = kPhaseRules, .done = 1, .total = 1});
  result.new_hashes = std::move(facts.new_hashes);
  result.new_stamps = std::move(facts.new_stamps);
  return result;
}

}  // namespace kestrova::validator::scan
