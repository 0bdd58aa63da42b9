#pragma once
// The segmentation assistant's share of the application state: where models and embeddings
// live, the active engine and the duration of the last encode, each behind its own lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kestrova/platform/lock.hpp"
#include "kestrova/segmenter/engine.hpp"

namespace kestrova::desktop::segmenter_session {

using EngineHandle = std::shared_ptr<segmenter::engine::Engine>;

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
  // Unloads the model; jobs that hold the engine finish on it.
  void deactivate();

  const std::filesystem::path models_dir;
  const std::filesystem::path embeddings_dir;
  platform::lock::PoisonMutex<EngineHandle> engine;
  platform::lock::PoisonMutex<std::optional<std::uint32_t>> last_encode_ms;
  // Model id -> the job id of its running download: one download per model at a time.
  platform::lock::PoisonMutex<std::map<std::string, std::string, std::less<>>> downloads;
};

}  // namespace kestrova::desktop::segmenter_session
