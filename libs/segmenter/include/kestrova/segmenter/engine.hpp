#pragma once
// The loaded model: an encoder and a decoder session, the provider they run on and what the
// status reports about it. Held through a shared handle; both sessions go with the last one.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova/platform/lock.hpp"
#include "kestrova/segmenter/embeddings.hpp"
#include "kestrova/segmenter/error.hpp"
#include "kestrova/segmenter/preprocess.hpp"
#include "kestrova/segmenter/prompt.hpp"
#include "kestrova/segmenter/providers.hpp"
#include "kestrova/segmenter/registry.hpp"
#include "kestrova/segmenter/session.hpp"

namespace kestrova::segmenter::engine {

using error::SegmenterError;
using SharedDiagnostics = std::shared_ptr<platform::lock::PoisonMutex<ExecutionDiagnostics>>;

inline constexpr std::string_view kTarget = "segmenter::engine";
inline constexpr std::string_view kPairReady = "segmenter session pair ready";
inline constexpr std::string_view kProviderUnavailable =
    "execution provider unavailable for the full segmenter pair, trying the next";
inline constexpr std::string_view kDemoted = "execution provider failed at inference; rebuilt the session pair on CPU";
inline constexpr std::string_view kRequireAccelerationVar = "KESTROVA_REQUIRE_ACCELERATION";

enum class Stage { Encoder, Decoder };

inline constexpr std::string_view kEncoderPoisoned = "encoder session poisoned";
inline constexpr std::string_view kDecoderPoisoned = "decoder session poisoned";
inline constexpr std::string_view kEmptyPrompt = "a prompt needs at least one point or a box";
inline constexpr std::string_view kEmptyMask = "decoder returned an empty mask";

// A runtime failure as the engine reports it.
SegmenterError inference_error(std::string message);

struct SessionPair {
  std::unique_ptr<Session> encoder;
  std::unique_ptr<Session> decoder;
  ExecutionProviderChoice selected = ExecutionProviderChoice::Cpu;
};

// Both sessions on each candidate provider in turn (the CPU alone in this build).
std::expected<SessionPair, SegmenterError> build_session_pair(std::string_view model_id,
                                                              const std::filesystem::path& encoder,
                                                              const std::filesystem::path& decoder,
                                                              ExecutionProviderChoice requested);

// The encoder's image input, then each decoder input, as the family sends them.
std::expected<void, SegmenterError> check_family_inputs(const SessionPair& pair, std::string_view model_id,
                                                        registry::ModelFamily family);

class Engine {
 public:
  struct Parts {
    std::string model_id;
    std::filesystem::path encoder_path;
    std::filesystem::path decoder_path;
    std::unique_ptr<Session> encoder;
    std::unique_ptr<Session> decoder;
    ExecutionProviderChoice provider = ExecutionProviderChoice::Cpu;
    registry::ModelFamily family = registry::ModelFamily::Sam2;
    ExecutionProviderChoice requested_provider = ExecutionProviderChoice::Auto;
    ExecutionDiagnostics diagnostics;
  };
  explicit Engine(Parts parts);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string& model_id() const { return model_id_; }
  const std::filesystem::path& encoder_path() const { return encoder_path_; }
  const std::filesystem::path& decoder_path() const { return decoder_path_; }
  registry::ModelFamily family() const { return family_; }
  ExecutionProviderChoice requested_provider() const { return requested_provider_; }
  const SharedDiagnostics& diagnostics() const { return diagnostics_; }
  platform::lock::PoisonMutex<std::unique_ptr<Session>>& encoder() { return encoder_; }
  platform::lock::PoisonMutex<std::unique_ptr<Session>>& decoder() { return decoder_; }
  platform::lock::PoisonMutex<ExecutionProviderChoice>& provider_lock() { return provider_; }

  // The current provider; Cpu when its lock's holder failed.
  ExecutionProviderChoice provider();
  bool should_demote(std::string_view detail);
  std::expected<void, SegmenterError> demote_to_cpu(std::string_view reason);
  // After a session's first successful run, with its lock held by the caller. Never fails.
  void record_placement(Session& session, Stage stage);

  // One attempt, and one more on the CPU when the first failed on the accelerator.
  template <class T>
  std::expected<T, SegmenterError> with_fallback(const std::function<std::expected<T, SegmenterError>()>& once) {
    auto first = once();
    if (first) return first;
    const auto* failure = std::get_if<error::InferenceFailed>(&first.error().value());
    if (failure == nullptr || !should_demote(failure->detail)) return first;
    if (auto demoted = demote_to_cpu(failure->detail); !demoted) return std::unexpected(std::move(demoted.error()));
    return once();
  }

  // One attempt: the image stretched to the family's square, normalised and run through the
  // encoder; the family's outputs in its order, others ignored.
  std::expected<Embeddings, SegmenterError> encode_once(const RgbImage& image);
  std::expected<Embeddings, SegmenterError> encode(const RgbImage& image);
  // One attempt: the prompt as the family's decoder inputs, and its raw masks and scores.
  std::expected<Prediction, SegmenterError> predict_once(const Embeddings& embeddings, const Prompt& prompt);
  std::expected<Prediction, SegmenterError> predict(const Embeddings& embeddings, const Prompt& prompt);

  // How a session's profile is ended; the runtime's own unless a test replaces it.
  using ProfileEnder = std::function<std::expected<std::string, std::string>(Session&)>;
  void set_profile_ender(ProfileEnder ender) { end_profiling_ = std::move(ender); }

 private:
  NodePlacement check_placement(Session& session, Stage stage);

  const std::string model_id_;
  const std::filesystem::path encoder_path_;
  const std::filesystem::path decoder_path_;
  SharedDiagnostics diagnostics_;
  platform::lock::PoisonMutex<std::unique_ptr<Session>> encoder_;
  platform::lock::PoisonMutex<std::unique_ptr<Session>> decoder_;
  platform::lock::PoisonMutex<ExecutionProviderChoice> provider_;
  const registry::ModelFamily family_;
  const ExecutionProviderChoice requested_provider_;
  ProfileEnder end_profiling_;
};

}  // namespace kestrova::segmenter::engine
