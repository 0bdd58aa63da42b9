/*
 * Brings a finished merge into the local copy in an order that puts the records of the share's
 * conflicting versions on disk before the corpus changes. The new generation follows, then the
 * removal of outdated conflict records, the masks taken from the share, and last the image files.
 * A failure to write a conflict record or the generation ends the work with an error; trouble with
 * masks or images is logged or counted and clears the complete flag. fetch_missing_images also
 * stands alone, with its own counts and progress.
 */
#include "kestrova/sync/adoption.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "kestrova/editing/keyed_hash.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/parallel.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/conflict_records.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/mirror_copy.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "kestrova/sync/errors.hpp"
#include "kestrova/sync/masks.hpp"
#include "kestrova/sync/progress.hpp"
#include "kestrova/sync/share_files.hpp"

namespace kestrova::sync {
namespace fs = std::filesystem;
namespace log = platform::log;
namespace conflicts = project_store::conflicts;
using domain::ErrorEnvelope;

namespace {

// From 4096 images on, the look-up runs on four threads in parts of 512, so the smallest such
// project makes eight parts; below that one thread does it.
constexpr std::size_t kParallelLookUpImages = 4096;
constexpr std::size_t kLookUpPart = 512;
constexpr std::size_t kLookUpThreads = 4;

// For log lines: a path's native bytes need not be valid UTF-8, so the result must not be used to
// open the file.
std::string shown(const fs::path& p) { return platform::utf8::lossy(p.native()); }

// Absent, unexaminable or empty here: worth fetching. Beside an open images folder the call
// walks only the record's own path.
bool wants_fetch(int folder, const fs::path& local_images, const std::string& relative_path) {
  struct stat st{};
  // Flag 0 follows links, so a local link to a non-empty file counts as present. With no open
  // folder, the whole path is looked up instead.
  const int found = folder >= 0 ? ::fstatat(folder, relative_path.c_str(), &st, 0)
                                : ::stat((local_images / relative_path).c_str(), &st);
  return found != 0 || st.st_size == 0;
}

}  // namespace

// Looks at the local files first and asks the share only about those found lacking, then copies
// them one after another. One failed file does not stop the rest.
FetchedImages fetch_missing_images(const fs::path& local_root, const fs::path& remote_root,
                                   const std::vector<domain::ImageRecord>& images,
                                   const platform::work::Controls& controls) {
  FetchedImages out;
  const auto report = [&](std::uint64_t done, std::uint64_t total, std::string_view path) {
    controls.progress(
        {.phase = to_text(SyncPhase::Copying), .done = done, .total = total, .bytes = out.bytes_copied, .path = path});
  };
  auto file = project_store::project::open_project(local_root);
  if (!file || !*file) {
    out.complete = false;
    report(0, 0, {});
    return out;
  }
  const std::string images_path = (*file)->source.images_path;
  // The result stays complete here: nothing was attempted, so no copy failed.
  if (domain::image::path_escapes_root(images_path)) {
    report(0, 0, {});
    return out;
  }
  // One status call per image, spread over a few threads in large projects; the candidates keep
  // the records' order.
  std::vector<char> wanted(images.size(), 0);
  const fs::path local_images = local_root / images_path;
  // O_PATH suffices because the descriptor serves merely as the starting point for fstatat and is
  // never read.
  const platform::fd_io::UniqueFd folder(
      platform::fd_io::open_retrying(local_images.c_str(), O_PATH | O_DIRECTORY));
  const std::size_t threads = images.size() >= kParallelLookUpImages ? kLookUpThreads : 1;
  // Parts write to separate elements without a lock. That needs vector<char>, as vector<bool>
  // packs neighbours into shared words and would race where parts meet.
  platform::parallel::run_in_parts(images.size(), kLookUpPart, threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      wanted[i] = !domain::image::path_escapes_root(images[i].relative_path) &&
                          wants_fetch(folder.get(), local_images, images[i].relative_path)
                      ? 1
                      : 0;
  });
  std::vector<const domain::ImageRecord*> candidates;
  for (std::size_t i = 0; i < images.size(); ++i)
    if (wanted[i] != 0) candidates.push_back(&images[i]);
  const std::uint64_t n = candidates.size();
  // Limits progress calls in large fetches: 1000 candidates give a step of 5 and 200 reports,
  // while 50 give 0, raised to 1, so each is reported.
  const std::uint64_t step = std::max<std::uint64_t>(n / 200, 1);
  std::uint64_t started = 0, last_reported = 0;
  for (const domain::ImageRecord* image : candidates) {
    if (controls.cancelled()) {
      out.complete = false;
      break;
    }
    // Counts candidates begun, including those later skipped or failed, so progress still reaches
    // n. The i == n test reports the last one even off the step: with n 1003, after 1000 comes
    // 1003.
    const std::uint64_t i = ++started;
    if (i == n || i - last_reported >= step) {
      report(i, n, image->relative_path);
      last_reported = i;
    }
    const fs::path source = remote_root / images_path / image->relative_path;
    auto meta = examine(source);
    if (!meta) {
      log::warn(kLogTarget, kImageReadWarning, {{"error", meta.error().text()}, {"source", shown(source)}});
      out.complete = false;
      continue;
    }
    // Absence or a non-regular file is no failure, so complete is left as it is; only an error
    // from examine or the copy clears it.
    if (!*meta || !S_ISREG((*meta)->st_mode)) continue;
    auto copied =
        project_store::mirror::copy_atomically(source, local_root / images_path / image->relative_path, remote_root);
    if (!copied) {
      log::warn(kLogTarget, kImageFetchWarning, {{"error", copied.error().to_string()}, {"source", shown(source)}});
      out.complete = false;
      continue;
    }
    out.bytes_copied += *copied;
    out.images_fetched += 1;
  }
  // After a cancel this gives the number begun, not n, for example 3 of 10.
  report(started, n, {});
  return out;
}

// Nothing is rolled back on an error: conflict records already written stay. A cancel is no error
// either; the records and the generation are still written, and the file copies stop early.
std::expected<LocalAdoption, domain::ErrorEnvelope> adopt_merge_locally(const fs::path& app_data_dir,
                                                               const domain::ProjectId& project,
                                                               const fs::path& local_root, const fs::path& remote_root,
                                                               const SyncMerge& merge,
                                                               const platform::work::Controls& controls,
                                                               bool write_generation) {
  const CancelTest cancelled = [&] { return controls.cancelled(); };
  LocalAdoption out;
  const fs::path conflict_masks = conflicts::conflict_masks_dir(app_data_dir, project);
  bool conflict_masks_complete = true;
  for (const SyncConflict& c : merge.conflicts) {
    // The share's tiles go to the conflict folder, not the workspace masks, so the copy's own
    // masks survive. Removing erased tiles keeps leftovers of an earlier conflict out of this
    // version.
    const MaskCopy masks = copy_tiles_of(remote_root, conflict_masks, c.remote_annotations, true, cancelled, {});
    conflict_masks_complete = conflict_masks_complete && masks.complete;
    // Incomplete masks don't hold the record back; the flag stored in it tells that tiles are
    // lacking.
    const conflicts::PendingConflict record{c.remote_image, c.remote_annotations, masks.complete};
    if (auto written = conflicts::write_conflict(app_data_dir, project, record); !written)
      return std::unexpected(domain::ErrorEnvelope::make(std::string(kConflictWriteFailedCode), written.error().to_string()));
  }

  std::unordered_set<domain::ImageId, editing::KeyedHash> conflicted;
  for (const SyncConflict& c : merge.conflicts) conflicted.insert(c.local_image.id);
  if (write_generation) {
    std::expected<std::string, project_store::ProjectStoreError> written;
    if (conflicted.empty()) {
      written = project_store::workspace::write_materialized(local_root, merge.images, merge.annotations);
    } else {
      std::unordered_map<domain::ImageId, const SyncConflict*, editing::KeyedHash> by_id;
      for (const SyncConflict& c : merge.conflicts) by_id.insert_or_assign(c.local_image.id, &c);
      std::vector<domain::ImageRecord> images;
      images.reserve(merge.images.size());
      for (const auto& image : merge.images) {
        // A conflicted image keeps its place but gets the local record: with A, B, C and B in
        // conflict, the merged A and C surround the copy's own B.
        const auto found = by_id.find(image.id);
        images.push_back(found == by_id.end() ? image : found->second->local_image);
      }
      std::vector<domain::Annotation> annotations;
      annotations.reserve(merge.annotations.size());
      for (const auto& a : merge.annotations)
        if (!conflicted.contains(a.image_id)) annotations.push_back(a);
      // The merged annotations of conflicted images were left out above, so adding the local ones
      // creates no duplicates. They land at the end, no longer in the order of images.
      for (const SyncConflict& c : merge.conflicts)
        annotations.insert(annotations.end(), c.local_annotations.begin(), c.local_annotations.end());
      written = project_store::workspace::write_materialized(local_root, images, annotations);
    }
    if (!written)
      return std::unexpected(domain::ErrorEnvelope::make(std::string(kLocalWriteFailedCode), written.error().to_string()));
    // The pending generation is passed along because finish_interrupted_send needs the corpus the
    // copy held at a send that was cut off.
    project_store::workspace::prune_generations(
        local_root, project_store::mirror::pending_local_generation(app_data_dir, project));
  }

  // Comes after the generation is written, so a failed write leaves the old records in place. It
  // runs without a new generation too, and a merge free of conflicts clears every record read.
  for (const auto& record : conflicts::read_conflicts(app_data_dir, project))
    if (!conflicted.contains(record.image.id)) conflicts::remove_conflict(app_data_dir, project, record.image.id);

  const MaskCopy changed = copy_changed_masks(
      remote_root, local_root, merge.taken_remote, true, cancelled,
      [&](std::uint64_t done, std::uint64_t total, std::uint64_t bytes, const std::optional<std::string>& path) {
        // The path view borrows the caller's string and holds just for this call.
        controls.progress({.phase = to_text(SyncPhase::CopyingMasks),
                           .done = done,
                           .total = total,
                           .bytes = bytes,
                           .path = path ? std::string_view(*path) : std::string_view()});
      });
  out.mask_files_copied = changed.files_copied;

  // Passes all merged images, not just new ones, so files an earlier incomplete adoption left out
  // are tried again.
  const FetchedImages fetched = fetch_missing_images(local_root, remote_root, merge.images, controls);
  out.images_fetched = fetched.images_fetched;
  out.complete = conflict_masks_complete && changed.complete && fetched.complete;
  return out;
}

}  // namespace kestrova::sync
