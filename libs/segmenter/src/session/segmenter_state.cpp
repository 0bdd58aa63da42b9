/*
 * Handles the shared state around the engine: dropping it together with the memory cache,
 * recording which job is encoding an image for a model, and setting the memory budget.
 */
#include "kestrova/segmenter/session/segmenter_state.hpp"

namespace kestrova::segmenter::session {

void SegmenterState::deactivate() {
  EngineHandle dropped;
  {
    auto slot = engine.lock_recover();
    dropped = std::move(*slot);
    slot->reset();
  }
  memory.lock_recover()->clear();
  // The sessions are released here, outside the locks, when this was the last handle.
}

std::optional<std::string> SegmenterState::claim_encode(const domain::ImageId& image, const std::string& model_id,
                                                        std::string job_id) {
  auto claims = in_flight.lock_recover();
  // try_emplace changes nothing when the key is present, so the first job keeps its claim and a
  // later caller gets that job's id.
  auto [at, inserted] = claims->try_emplace(EmbeddingKey{image, model_id}, std::move(job_id));
  if (inserted) return std::nullopt;
  return at->second;
}

void SegmenterState::release_encode(const domain::ImageId& image, const std::string& model_id) {
  // Erases by key without asking which job holds it; an absent key is no error.
  in_flight.lock_recover()->erase(EmbeddingKey{image, model_id});
}

void SegmenterState::set_memory_budget_mb(std::uint32_t mebibytes) {
  memory.lock_recover()->set_budget(std::uint64_t{mebibytes} * kMebibyte);
}

}  // namespace kestrova::segmenter::session
