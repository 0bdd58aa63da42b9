#pragma once
// One file of a sync at a time: copied to "{name}.kestrova-part" beside its destination, synced,
// given the source's modification time and renamed over the destination, so a destination is
// only ever its old content or the whole new one. Reads of the shared side are retried on
// transient network errors with doubling waits.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/mirror_pull.hpp"

namespace kestrova::project_store::mirror {

inline constexpr std::string_view kPartialSuffix = ".kestrova-part";
inline constexpr std::uint64_t kLargeFileThreshold = 64ull * 1024 * 1024;
inline constexpr std::size_t kCopyChunkSize = 1024 * 1024;
inline constexpr std::chrono::milliseconds kFirstRetryWait{200};
inline constexpr std::uint32_t kCopyAtomicallyAttempts = 3;
inline constexpr std::string_view kCopyLogTarget = "project_store::mirror";
inline constexpr std::string_view kRetryingDebug = "transient failure against a remote root; retrying";

using CancelTest = std::function<bool()>;
using Sleep = std::function<void(std::chrono::milliseconds)>;

// The network hiccups worth another attempt; every other error (not found, permission denied
// included) is final.
bool is_transient(int code) noexcept;

inline void sleep_for(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

// Runs `operation` (returning std::expected<T, IoError>) up to max(attempts, 1) times while it
// fails transiently, sleeping 200 ms, 400 ms, … between attempts.
template <class Operation>
auto retry(std::uint32_t attempts, Operation&& operation, const Sleep& sleep = sleep_for) -> decltype(operation()) {
  const std::uint32_t n = attempts == 0 ? 1 : attempts;
  auto wait = kFirstRetryWait;
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto result = operation();
    if (result || attempt >= n || !is_transient(result.error().code())) return result;
    platform::log::debug(kCopyLogTarget, kRetryingDebug,
                         {{"error", result.error().text()}, {"attempt", attempt}, {"attempts", n}});
    sleep(wait);
    wait *= 2;
  }
}

// The partial file of a destination: its name (lossy) followed by ".kestrova-part".
std::filesystem::path partial_path(const std::filesystem::path& destination);

// Copies the item's source over its destination through the partial file. The destination's
// folder is opened without following a link, and the partial file is made fresh in it (never
// written through a link), so nothing outside the folder is written. `source_meta` spares a
// second look at the source. Files above 64 MiB are streamed in 1 MiB chunks, asking `cancel`
// before each.
std::expected<std::uint64_t, PullError> copy_file(const PullItem& item, std::uint32_t attempts,
                                                  const std::optional<struct stat>& source_meta,
                                                  const CancelTest& cancel);

inline constexpr std::size_t kStagedBatchFiles = 256;
inline constexpr std::uint64_t kStagedBatchBytes = 32ull * 1024 * 1024;
inline constexpr std::chrono::milliseconds kStagedBatchWait{500};
inline constexpr std::size_t kFileSystemSyncFiles = 32;
inline constexpr std::size_t kMaxOpenFolders = 64;

// A destination folder opened once (never through a link) for the copies staged in it.
struct StagedFolder {
  StagedFolder(int descriptor, dev_t dev) : fd(descriptor), device(dev) {}
  platform::fd_io::UniqueFd fd;
  dev_t device;
};

// A copy written whole to its partial file with the source's mode and time: copy_file up to the
// rename, without the partial file's own sync.
struct StagedCopy {
  std::filesystem::path destination;
  std::uint64_t bytes = 0;
  std::shared_ptr<const StagedFolder> folder;
};

// Stages copies for one worker, keeping up to 64 destination folders open from one copy to the
// next. On failure no partial file is left.
class CopyStager {
 public:
  std::expected<StagedCopy, PullError> stage(const PullItem& item, std::uint32_t attempts,
                                             const std::optional<struct stat>& source_meta, const CancelTest& cancel);

 private:
  std::map<std::filesystem::path, std::shared_ptr<const StagedFolder>> open_folders_;
};

// Staged copies under one root, made durable together by one sync of the root's file system and
// only then renamed over their destinations. A copy on another file system, every copy of a batch
// of fewer than 32, or every copy when that sync fails, is synced on its own first, so an error
// names its file.
class StagedBatch {
 public:
  // Opens the root now: a write-back error on its file system from here on is seen by the sync.
  explicit StagedBatch(const std::filesystem::path& root);
  void add(StagedCopy copy);
  // 256 copies, 32 MiB, or the first waiting half a second.
  bool full() const;
  bool empty() const { return copies_.empty(); }
  std::chrono::steady_clock::time_point due() const { return first_added_ + kStagedBatchWait; }
  // Syncs, then renames each copy; one result per copy, in the order added. Empties the batch.
  std::vector<std::expected<std::uint64_t, PullError>> commit();
  // The folders that received a rename, over every commit.
  const std::set<std::filesystem::path>& folders() const { return renamed_in_; }

 private:
  std::expected<void, PullError> sync_file_system() const;

  std::filesystem::path root_path_;
  platform::fd_io::UniqueFd root_;
  std::optional<dev_t> device_;
  std::vector<StagedCopy> copies_;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point first_added_;
  std::set<std::filesystem::path> renamed_in_;
};

// Syncs each folder (its renames reach storage); fails naming the first that fails.
std::expected<void, PullError> sync_folders(const std::set<std::filesystem::path>& folders);

struct CopiedTest {
  bool copied = false;
  std::optional<struct stat> source_meta;  // when it was read
};

// Whether the destination already holds the source: same size and, unless `deep`, the same
// modification time to the nanosecond; with `deep`, the same SHA-256 (both read in chunks).
CopiedTest already_copied(const PullItem& item, std::uint32_t attempts, bool deep);

// copy_file for one required file, three attempts, never cancelled. The source must be a regular
// file: a link there is not followed and a pipe is not waited on; with `source_root`, no folder
// on the way may lead out of it either.
std::expected<std::uint64_t, PullError> copy_atomically(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination,
                                                        const std::filesystem::path& source_root = {});

namespace clean_partials {

// Removes the partial files under `folder` (links are neither followed nor removed), adding one
// to `removed` for each.
void sweep(const std::filesystem::path& folder, std::uint64_t& removed);

}  // namespace clean_partials
}  // namespace kestrova::project_store::mirror
