// Building the session pair, and what the engine does when an accelerator fails or quietly
// runs nodes on the CPU.

#include "kestrova/segmenter/engine.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kestrova/platform/log.hpp"

namespace kestrova::segmenter::engine {
namespace {

// Matched as substrings of lowered text, so an entry with a capital letter would never match.
constexpr std::string_view kAcceleratorKeywords[] = {
    "cublas", "cudnn",   "cuda failure", "cuda error", "cuda_call", "resource allocation failed", "out of memory",
    "failed to allocate", "hipblas", "miopen", "dml", "directml", "coreml", "tensorrt", "gpu="};

struct Expected {
  std::string_view name;
  bool int64;
};

// Changes A to Z only and leaves other bytes alone, whatever the locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Both sessions of a pair come from the same candidate; one that builds alone is dropped.
// `requested` is only logged here, and the provider actually used is returned in the pair.
std::expected<SessionPair, SegmenterError> build_session_pair(std::string_view model_id,
                                                              const std::filesystem::path& encoder,
                                                              const std::filesystem::path& decoder,
                                                              ExecutionProviderChoice requested) {
  std::string remembered;
  for (ExecutionProviderChoice candidate : {ExecutionProviderChoice::Cpu}) {
    // Both builds run before either result is looked at, so the error text can name both failures.
    auto enc = try_build(encoder);
    auto dec = try_build(decoder);
    if (enc && dec) {
      platform::log::info(kTarget, kPairReady,
                          {{"model", std::string(model_id)},
                           {"requested_provider", std::string(display_name(requested))},
                           {"provider", std::string(display_name(candidate))}});
      return SessionPair{std::move(*enc), std::move(*dec), candidate};
    }
    std::string text;
    if (!enc) text = "encoder: " + enc.error();
    if (!dec) text += (text.empty() ? "" : ", ") + std::string("decoder: ") + dec.error();
    platform::log::warn(kTarget, kProviderUnavailable,
                        {{"model", std::string(model_id)},
                         {"provider", std::string(display_name(candidate))},
                         {"error", text}});
    if (!remembered.empty()) remembered += "; ";
    // With both builds failing this gives "CPU: encoder: A, decoder: B"; with only the decoder
    // failing, "CPU: decoder: B".
    remembered += std::string(display_name(candidate)) + ": " + text;
  }
  return std::unexpected(error::NoProvider{std::move(remembered)});
}

// The encoder's image input is checked first, then the decoder's inputs in table order, and the
// first mismatch is returned. Both sessions in the pair must be non-null.
std::expected<void, SegmenterError> check_family_inputs(const SessionPair& pair, std::string_view model_id,
                                                        registry::ModelFamily family) {
  static constexpr Expected kSamDecoder[] = {{"input_points", false},       {"input_labels", true},
                                             {"input_boxes", false},        {"image_embeddings.0", false},
                                             {"image_embeddings.1", false}, {"image_embeddings.2", false}};
  static constexpr Expected kEfficientDecoder[] = {{"batched_point_coords", false},
                                                   {"batched_point_labels", false},
                                                   {"orig_im_size", true},
                                                   {"image_embeddings", false}};
  // Sam2 and Sam3 share the same input names; only EfficientSam has its own.
  const bool efficient = family == registry::ModelFamily::EfficientSam;
  if (auto r = check_input(pair.encoder->inputs(), model_id, efficient ? "batched_images" : "pixel_values", false); !r)
    return r;
  const std::span<const Expected> decoder_inputs =
      efficient ? std::span<const Expected>(kEfficientDecoder) : std::span<const Expected>(kSamDecoder);
  for (const Expected& e : decoder_inputs)
    if (auto r = check_input(pair.decoder->inputs(), model_id, e.name, e.int64); !r) return r;
  return {};
}

Engine::Engine(Parts parts)
    : model_id_(std::move(parts.model_id)),
      encoder_path_(std::move(parts.encoder_path)),
      decoder_path_(std::move(parts.decoder_path)),
      diagnostics_(std::make_shared<platform::lock::PoisonMutex<ExecutionDiagnostics>>(std::move(parts.diagnostics))),
      encoder_(std::move(parts.encoder)),
      decoder_(std::move(parts.decoder)),
      provider_(parts.provider),
      family_(parts.family),
      requested_provider_(parts.requested_provider),
      end_profiling_([](Session& s) { return s.end_profiling(); }) {}

// A poisoned lock reads as the CPU. Such an engine is then never demoted, and check_placement
// reports Cpu for it without touching the profile.
ExecutionProviderChoice Engine::provider() {
  if (provider_.is_poisoned()) return ExecutionProviderChoice::Cpu;
  return *provider_.lock_recover();
}

// Decides from the error text whether the accelerator is to blame: "CUDA error: out of memory"
// matches, "invalid shape" does not. On the CPU the answer is false even for "out of memory",
// since there is nothing left to fall back to.
bool Engine::should_demote(std::string_view detail) {
  if (provider() == ExecutionProviderChoice::Cpu) return false;
  const std::string lowered = lower_ascii(detail);
  for (std::string_view k : kAcceleratorKeywords)
    if (lowered.find(k) != std::string::npos) return true;
  return false;
}

// Both replacements are built before either slot changes, so a failed build leaves the engine on
// its old pair. The locks are then taken one after another, never two at once.
std::expected<void, SegmenterError> Engine::demote_to_cpu(std::string_view reason) {
  const ExecutionProviderChoice from = provider();
  // Already on the CPU counts as success, so a repeated call does not rebuild anything.
  if (from == ExecutionProviderChoice::Cpu) return {};
  auto enc = try_build(encoder_path_);
  if (!enc) return std::unexpected(error::InferenceFailed{enc.error()});
  auto dec = try_build(decoder_path_);
  if (!dec) return std::unexpected(error::InferenceFailed{dec.error()});
  {
    if (encoder_.is_poisoned()) return std::unexpected(error::InferenceFailed{"encoder session poisoned"});
    // Taking the slot's lock waits for whoever is using the session under it, and the old session
    // is replaced only after that.
    auto slot = encoder_.lock_recover();
    *slot = std::move(*enc);
  }
  {
    if (decoder_.is_poisoned()) return std::unexpected(error::InferenceFailed{"decoder session poisoned"});
    auto slot = decoder_.lock_recover();
    *slot = std::move(*dec);
  }
  {
    // The provider changes last, after both slots hold CPU sessions.
    if (provider_.is_poisoned()) return std::unexpected(error::InferenceFailed{"provider lock poisoned"});
    *provider_.lock_recover() = ExecutionProviderChoice::Cpu;
  }
  // The sessions are already swapped, so a poisoned diagnostics lock costs only the report and not
  // the demotion.
  if (!diagnostics_->is_poisoned()) {
    auto d = diagnostics_->lock_recover();
    d->selected_provider = ExecutionProviderChoice::Cpu;
    // With the placements no longer Pending, a later record_placement returns early and does not
    // look for a profile of the new sessions.
    d->encoder_placement = placement::Cpu{};
    d->decoder_placement = placement::Cpu{};
    d->fallback_reason = std::string(display_name(from)) +
                         " loaded but failed during inference, so Smart Select switched to the CPU for this session. "
                         "It is slower but produces the same masks. (" +
                         std::string(reason) + ")";
  }
  platform::log::warn(kTarget, kDemoted,
                      {{"model", model_id_}, {"provider", std::string(display_name(from))}, {"reason", std::string(reason)}});
  return {};
}

// Acts only while the stage's placement is Pending; once a result is stored, later calls leave at
// the first check. The diagnostics lock is released while check_placement runs, because that reads
// and parses a file, and is taken again to store the result.
void Engine::record_placement(Session& session, Stage stage) {
  {
    if (diagnostics_->is_poisoned()) return;
    auto d = diagnostics_->lock_recover();
    const NodePlacement& current = stage == Stage::Encoder ? d->encoder_placement : d->decoder_placement;
    if (!std::holds_alternative<placement::Pending>(current)) return;
  }
  NodePlacement result = check_placement(session, stage);
  if (diagnostics_->is_poisoned()) return;
  auto d = diagnostics_->lock_recover();
  (stage == Stage::Encoder ? d->encoder_placement : d->decoder_placement) = std::move(result);
}

// Ends the session's profiling and looks in the profile for nodes that ran on the expected
// provider. Whatever prevents the check becomes Unverified with its reason and not an error, so
// inference need not fail over it.
NodePlacement Engine::check_placement(Session& session, Stage stage) {
  const ExecutionProviderChoice p = provider();
  // Comes before profiling is ended, so a CPU session is not asked for a profile.
  if (p == ExecutionProviderChoice::Cpu) return placement::Cpu{};
  auto path = end_profiling_(session);
  if (!path) return placement::Unverified{"ONNX Runtime profile could not be finalized: " + path.error()};
  const auto expected = profile_name(p);
  if (!expected) return placement::Cpu{};
  bool strict = false;
  // The stricter test applies to the CUDA decoder alone and only when the variable is exactly "1";
  // "true" or an unset variable leaves it off.
  if (p == ExecutionProviderChoice::Cuda && stage == Stage::Decoder) {
    const char* v = std::getenv(std::string(kRequireAccelerationVar).c_str());
    strict = v != nullptr && std::string_view(v) == "1";
  }
  std::string text;
  {
    std::ifstream in(*path, std::ios::binary);
    if (!in) return placement::Unverified{"could not read ONNX Runtime profile " + *path + ": " + std::string("cannot open file")};
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return placement::Unverified{"could not read ONNX Runtime profile " + *path + ": read failed"};
    text = buffer.str();
  }
  std::error_code ec;
  // The text is in memory by now, so the file can go whatever the parse yields; a failed removal
  // is ignored.
  std::filesystem::remove(*path, ec);
  // Parsing without exceptions turns malformed text into a discarded value. That is not an array,
  // so nothing is collected and the result is Unverified.
  const auto profile = nlohmann::json::parse(text, nullptr, false);
  std::vector<const nlohmann::json*> collected;
  if (profile.is_array()) {
    for (const auto& event : profile) {
      if (!event.is_object()) continue;
      auto args = event.find("args");
      if (args == event.end() || !args->is_object()) continue;
      auto provider = args->find("provider");
      // The stored pointers lead into `profile`, which has to outlive `collected` and stay
      // unchanged.
      if (provider != args->end() && provider->is_string() && provider->get_ref<const std::string&>() == *expected)
        collected.push_back(&*args);
    }
  }
  // One matching event is enough to pass: 3 of 10 nodes on the provider give Verified with a count
  // of 3, so Verified does not mean that every node was accelerated.
  if (collected.empty())
    return placement::Unverified{"ONNX Runtime profile contained no " + std::string(*expected) +
                                 " node events; the graph may have fallen back to CPU"};
  if (strict) {
    // A single ConvTranspose event on the provider satisfies the strict test, but the count
    // returned still covers all of the provider's events: 40 events with one ConvTranspose among
    // them give 40.
    for (const nlohmann::json* args : collected) {
      auto op = args->find("op_name");
      if (op != args->end() && op->is_string() && op->get_ref<const std::string&>() == "ConvTranspose")
        return placement::Verified{collected.size()};
    }
    return placement::Unverified{"ONNX Runtime profile contained no accelerator-owned ConvTranspose event"};
  }
  return placement::Verified{collected.size()};
}

}  // namespace kestrova::segmenter::engine
