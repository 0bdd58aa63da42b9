// The embedding disk cache: one file per image and model under the embeddings folder, written
// atomically and durably, read without the disk lock, pruned oldest first to its byte budget.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/segmenter/download.hpp"
#include "kestrova/segmenter/session/disk_files.hpp"
#include "kestrova/segmenter/session/embedding_file.hpp"
#include "kestrova/segmenter/session/segmenter_state.hpp"

namespace kestrova::segmenter::session {
namespace fs = std::filesystem;
using segmenter::engine::Embeddings;
using segmenter::engine::SharedEmbeddings;
using segmenter::error::SegmenterError;

namespace {

// The file's embeddings, and its modification time moved to now (the access time kept).
std::optional<Embeddings> read_and_touch(const fs::path& path) {
  // Holding one descriptor means the size, the bytes and the new time all belong to the same file,
  // even if another thread replaces or removes the path meanwhile.
  const platform::fd_io::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  struct stat info {};
  // Opening a directory read-only succeeds, so the kind of file is checked here as well.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto embeddings = read_embeddings(file.get(), static_cast<std::uint64_t>(info.st_size));
  // Only a file that parsed is made younger; a damaged one keeps its age and is pruned in its
  // turn.
  if (embeddings) {
    // The first entry is the access time, the second the modification time, which pruning sorts
    // by.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::futimens(file.get(), times);  // a file that keeps its old time only ages sooner
  }
  return embeddings;
}

// Compared part by part, so "a//b" and "a/b" count as the same path.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// An absent folder counts as removed. A symbolic link is looked at itself, not followed.
std::expected<void, SegmenterError> remove_tree(const fs::path& folder) {
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(status)) return {};
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(SegmenterError::io(folder, ec));
  return {};
}

}  // namespace

// The model id becomes a path part unchanged, so callers check it with is_folder_name before they
// touch the disk.
fs::path SegmenterState::disk_path(const domain::ImageId& image, std::string_view model_id) const {
  return embeddings_dir / std::string(model_id) / (image.to_string() + std::string(kEmbeddingFileExtension));
}

// Memory is asked first, then the disk, and a disk hit is put into memory for the next call. The
// memory lock is not held while the file is read, so two callers may both read it; the later
// insert then replaces the earlier one.
SharedEmbeddings SegmenterState::cached(const domain::ImageId& image, const std::string& model_id) {
  if (auto hit = memory.lock_recover()->lookup(image, model_id)) return hit;
  // A model id that is no folder name has no file; none is opened outside the folder.
  if (!segmenter::download::is_folder_name(model_id)) return nullptr;
  auto parsed = read_and_touch(disk_path(image, model_id));
  if (!parsed) return nullptr;
  auto shared = std::make_shared<const Embeddings>(std::move(*parsed));
  memory.lock_recover()->insert(image, model_id, shared);
  return shared;
}

// Memory is filled first, so the embeddings can be used even when the disk write fails; such a
// failure is not reported.
void SegmenterState::cache_embeddings(const domain::ImageId& image, const std::string& model_id,
                                      SharedEmbeddings embeddings) {
  if (!embeddings) return;
  memory.lock_recover()->insert(image, model_id, embeddings);
  if (!segmenter::download::is_folder_name(model_id)) return;
  const fs::path path = disk_path(image, model_id);
  // Held from creating the folder to the end of pruning, so that no clear can remove the folder in
  // between.
  auto held = disk_lock.lock_recover();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const std::string bytes = serialize_embeddings(*embeddings);
  auto written = project_store::atomic::write_replacing(path, bytes, project_store::atomic::Durability::durable);
  if (written) prune_disk_cache_locked(path);
}

// The caller must hold disk_lock. With a budget of 10 and files of 4, 5 and 6 from oldest to
// newest, the total falls from 15 to 11 to 6, and the newest stays.
void SegmenterState::prune_disk_cache_locked(const std::optional<fs::path>& keep) {
  const std::uint64_t budget = *disk_budget_bytes.lock_recover();
  std::vector<DiskFile> files;
  collect_disk_files(embeddings_dir, files);
  std::uint64_t total = 0;
  for (const DiskFile& f : files) total += f.size;
  if (total <= budget) return;
  // Times are whole seconds, so ties are common; the stable sort leaves them in the order they
  // were collected.
  std::stable_sort(files.begin(), files.end(),
                   [](const DiskFile& a, const DiskFile& b) { return a.modified < b.modified; });
  for (const DiskFile& f : files) {
    if (total <= budget) break;
    // The file just written is spared even if it alone is over the budget.
    if (keep && same_path(f.path, *keep)) continue;
    std::error_code ec;
    // A file that could not be removed still counts, so the loop goes on to the next one.
    if (fs::remove(f.path, ec) && !ec) total = f.size > total ? 0 : total - f.size;
  }
}

void SegmenterState::set_disk_cache_budget_gb(std::uint32_t gibibytes) {
  // The budget's own lock ends with the assignment below, before pruning takes it again to read
  // the value.
  auto held = disk_lock.lock_recover();
  *disk_budget_bytes.lock_recover() = std::uint64_t{gibibytes} * kGibibyte;
  prune_disk_cache_locked(std::nullopt);
}

// Takes disk_lock before the memory lock. cache_embeddings lets go of memory before it takes
// disk_lock, so the two cannot block each other.
std::expected<void, SegmenterError> SegmenterState::clear_disk_cache() {
  auto held = disk_lock.lock_recover();
  memory.lock_recover()->clear();
  return remove_tree(embeddings_dir);
}

std::expected<void, SegmenterError> SegmenterState::clear_model_disk_cache(std::string_view model_id) {
  // Until the check below passes, this path serves only the error message. Embeddings of the model
  // that are in memory stay there.
  const fs::path folder = embeddings_dir / std::string(model_id);
  if (!segmenter::download::is_folder_name(model_id))
    return std::unexpected(SegmenterError::io(folder, std::string(segmenter::download::kNotAModelFolder)));
  auto held = disk_lock.lock_recover();
  return remove_tree(folder);
}

}  // namespace kestrova::segmenter::session
