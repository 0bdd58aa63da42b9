#pragma once
// The segmentation assistant's share of the application state: where models and embeddings
// live, the active engine, the embedding caches in memory and on disk, the duration of the last
// encode and the encodes in progress, each behind its own lock. The disk-cache lock may be held
// while the memory-cache or budget lock is taken; every other lock is held alone.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kestrova/domain/ids.hpp"
#include "kestrova/platform/lock.hpp"
#include "kestrova/segmenter/engine.hpp"
#include "kestrova/segmenter/session/embedding_cache.hpp"

namespace kestrova::segmenter::session {

using EngineHandle = std::shared_ptr<segmenter::engine::Engine>;

inline constexpr std::uint64_t kGibibyte = 1073741824;
inline constexpr std::uint64_t kDefaultDiskBudgetBytes = 8 * kGibibyte;
inline constexpr std::string_view kEmbeddingFileExtension = ".bin";

class SegmenterState {
 public:
  // Neither folder is created here: the first installation makes the one, the first embedding
  // write the other.
  SegmenterState(std::filesystem::path models_dir, std::filesystem::path embeddings_dir)
      : models_dir(std::move(models_dir)), embeddings_dir(std::move(embeddings_dir)) {}
  SegmenterState(const SegmenterState&) = delete;
  SegmenterState& operator=(const SegmenterState&) = delete;

  // A copy of the active engine's handle, if any.
  EngineHandle active_engine() { return *engine.lock_recover(); }
  // Unloads the model and empties the memory cache; jobs that hold the engine finish on it.
  void deactivate();

  // Nothing when the claim was made; the claiming job's id when the pair is claimed already.
  std::optional<std::string> claim_encode(const domain::ImageId& image, const std::string& model_id,
                                          std::string job_id);
  void release_encode(const domain::ImageId& image, const std::string& model_id);

  // The memory cache's entry, else the disk file's contents (then kept in memory too).
  segmenter::engine::SharedEmbeddings cached(const domain::ImageId& image, const std::string& model_id);
  // Into the memory cache, then the disk file, then a prune. A failed write is not reported.
  void cache_embeddings(const domain::ImageId& image, const std::string& model_id,
                        segmenter::engine::SharedEmbeddings embeddings);
  std::filesystem::path disk_path(const domain::ImageId& image, std::string_view model_id) const;
  // With disk_lock held: the oldest files go until the tree fits its budget; `keep` stays.
  void prune_disk_cache_locked(const std::optional<std::filesystem::path>& keep);
  void set_disk_cache_budget_gb(std::uint32_t gibibytes);
  void set_memory_budget_mb(std::uint32_t mebibytes);
  // The memory cache and the whole embeddings folder.
  std::expected<void, segmenter::error::SegmenterError> clear_disk_cache();
  // One model's folder, a direct child of the embeddings folder; the memory cache stays.
  std::expected<void, segmenter::error::SegmenterError> clear_model_disk_cache(std::string_view model_id);

  const std::filesystem::path models_dir;
  const std::filesystem::path embeddings_dir;
  platform::lock::PoisonMutex<EngineHandle> engine;
  platform::lock::PoisonMutex<EmbeddingCache> memory;
  platform::lock::PoisonMutex<std::uint64_t> disk_budget_bytes{kDefaultDiskBudgetBytes};
  platform::lock::PoisonMutex<std::monostate> disk_lock;
  platform::lock::PoisonMutex<std::optional<std::uint32_t>> last_encode_ms;
  platform::lock::PoisonMutex<std::map<EmbeddingKey, std::string>> in_flight;
  // Model id -> the job id of its running download: one download per model at a time.
  platform::lock::PoisonMutex<std::map<std::string, std::string, std::less<>>> downloads;
};

}  // namespace kestrova::segmenter::session
