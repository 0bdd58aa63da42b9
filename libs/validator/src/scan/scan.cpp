#include "kestrova/validator/scan/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "kestrova/domain/geometry.hpp"
#include "kestrova/image_engine/mask.hpp"
#include "kestrova/platform/beneath.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/validator/scan/scan_rules.hpp"

namespace kestrova::validator::scan {
namespace fs = std::filesystem;

namespace {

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

// Opened for reading, which its status does not need but its digest may; without a non-blocking
// open a FIFO would hold the scan. A file this user may not read is opened for its status alone.
template <class Open>
OpenedFile open_with(Open open) {
  platform::fd_io::UniqueFd fd(open(O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid() && (errno == EACCES || errno == EPERM)) fd = platform::fd_io::UniqueFd(open(O_PATH));
  struct stat st {};
  const int found = fd.valid() ? ::fstat(fd.get(), &st) : -1;
  FileFacts facts = facts_of(found, st);
  return {std::move(fd), facts};
}

}  // namespace

OpenedFile open_file(const std::filesystem::path& path) {
  return open_with([&](int flags) { return platform::fd_io::open_retrying(path.c_str(), flags); });
}

OpenedFile open_file_at(int folder, const std::string& relative_path) {
  return open_with([&](int flags) { return platform::beneath::open_at(folder, relative_path, flags); });
}

bool look_up_files(const ScanSnapshot& snapshot, const platform::work::Controls& controls, ScanFacts& facts,
                   const OpenFileHashFn& hash, std::optional<std::size_t> threads) {
  const auto& images = snapshot.images;
  const std::uint64_t total = images.size();
  // Filled by the workers, one entry each; none for a path that escapes the root.
  std::vector<std::optional<FileFacts>, platform::large_array::Allocator<std::optional<FileFacts>>> found(
      images.size());
  std::vector<char> hashed(images.size(), 0);
  // Each open then walks only the record's own path, beneath the dataset's folder (an images
  // folder recorded outside it is its own); without the folder, the full path.
  const fs::path inner = platform::beneath::inside(snapshot.root, snapshot.images_dir);
  const bool own_root = domain::image::path_escapes_root(inner.native());
  const fs::path prefix = own_root ? fs::path() : inner;
  const platform::fd_io::UniqueFd folder(platform::fd_io::open_retrying(
      (own_root ? snapshot.images_dir : snapshot.root).c_str(), O_PATH | O_DIRECTORY));
  // A cached digest stands while the file's stamp is the one it was taken at (or none was kept).
  const auto wants_digest = [&](const domain::ImageId& id, const FileStamp& now) {
    if (!facts.content_hashes.contains(id)) return true;
    const auto stamp = snapshot.file_stamps.find(id);
    return stamp != snapshot.file_stamps.end() && stamp->second != now;
  };
  std::atomic<std::uint64_t> quiet{0};  // images settled without a digest
  std::uint64_t digests = 0, reported_done = 0;
  const auto report = [&](std::uint64_t done) {
    controls.progress({.phase = kPhaseHashing, .done = done, .total = total});
    reported_done = done;
  };
  // One open per file: the status and the digest come from the same descriptor, so they are of
  // one file even when it is replaced meanwhile.
  auto digest_of = [&](std::size_t i) -> ItemDone {
    const std::string& path = images[i].relative_path;
    if (!domain::image::path_escapes_root(path)) {
      OpenedFile file = folder.valid() ? open_file_at(folder.get(), (prefix / path).native())
                                       : open_file(snapshot.images_dir / path);
      found[i] = file.facts;
      if (file.facts.kind == FileFacts::Kind::Regular && wants_digest(images[i].id, file.facts.stamp)) {
        hashed[i] = 1;
        return {hash(file.fd.get(), snapshot.images_dir / path), true};
      }
    }
    quiet.fetch_add(1, std::memory_order_relaxed);
    return {};
  };
  const std::size_t workers = hash_worker_count(images.size(), threads.value_or(available_threads()));
  auto digested = hash_items(
      images.size(), controls, digest_of,
      [&](std::size_t) {
        if (++digests % kHashProgressEvery == 0) report(digests + quiet.load(std::memory_order_relaxed));
      },
      workers);
  if (!digested) return false;
  if (total > 0 && reported_done != total) report(total);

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
    if (!hashed[i]) {
      // Kept: its stamp is recorded the first time the scan sees it.
      if (!snapshot.file_stamps.contains(image.id)) facts.new_stamps.insert_or_assign(image.id, now);
      continue;
    }
    auto& digest = (*digested)[i];
    if (!digest) {
      facts.content_hashes.erase(image.id);
      facts.host_facts.unreadable_images.insert(image.id);
      continue;
    }
    facts.new_hashes.insert_or_assign(image.id, *digest);
    facts.content_hashes.insert_or_assign(image.id, std::move(*digest));
    facts.new_stamps.insert_or_assign(image.id, now);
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
                                                                   const OpenFileHashFn& hash) && {
  const auto cancelled = [] {
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kCancelledCode), std::string(kCancelledMessage)));
  };
  ScanFacts facts;
  facts.content_hashes = std::move(cached_hashes);
  if (!look_up_files(*this, controls, facts, hash)) return cancelled();
  if (!check_masks(mask_root, masks, controls, facts)) return cancelled();
  if (controls.cancelled()) return cancelled();
  controls.progress({.phase = kPhaseRules, .done = 0, .total = 1});
  // The rules look at the cancel too: over one image of a million annotations they run for long.
  auto findings = run_rules(*this, facts, controls);
  if (!findings) return cancelled();
  ScanResult result;
  result.findings = std::move(*findings);
  controls.progress({.phase = kPhaseRules, .done = 1, .total = 1});
  result.new_hashes = std::move(facts.new_hashes);
  result.new_stamps = std::move(facts.new_stamps);
  return result;
}

}  // namespace kestrova::validator::scan
