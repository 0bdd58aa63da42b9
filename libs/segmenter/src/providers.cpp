/*
 * Turns a provider choice and the diagnostics of a session into text and JSON. One constant table
 * holds the names, indexed by the numeric value of the enum, and the name functions each read one
 * column of it. The JSON of the diagnostics is put together from those names and from the
 * placement form of the encoder and of the decoder. No state is kept and the runtime is not
 * called.
 */
#include "kestrova/segmenter/providers.hpp"

namespace kestrova::segmenter::engine {
namespace {

struct ProviderNames {
  std::string_view json;
  std::string_view display;
  std::string_view profile;  // empty: none
};

// The rows must stand in the order of the enumerators: names() indexes by the enum's value without
// a bounds check, so an enumerator added or moved needs its row at the same position.
constexpr ProviderNames kNames[] = {
    {"auto", "Auto", ""},
    {"cpu", "CPU", ""},
    {"coreMl", "CoreML", "CoreMLExecutionProvider"},
    {"directMl", "DirectML", "DmlExecutionProvider"},
    {"cuda", "CUDA", "CUDAExecutionProvider"},
    {"tensorRt", "TensorRT", "TensorrtExecutionProvider"},
};

const ProviderNames& names(ExecutionProviderChoice p) { return kNames[static_cast<std::size_t>(p)]; }

}  // namespace

std::string_view json_form(ExecutionProviderChoice p) { return names(p).json; }
std::string_view display_name(ExecutionProviderChoice p) { return names(p).display; }
std::optional<std::string_view> profile_name(ExecutionProviderChoice p) {
  if (names(p).profile.empty()) return std::nullopt;
  return names(p).profile;
}
bool is_accelerator(ExecutionProviderChoice p) {
  return p != ExecutionProviderChoice::Auto && p != ExecutionProviderChoice::Cpu;
}

// Alternatives without data become a plain string, the other two an object with a single key:
// Verified with 3 events gives {"verified":{"acceleratedNodeEvents":3}}.
nlohmann::ordered_json to_json(const NodePlacement& p) {
  using nlohmann::ordered_json;
  if (std::holds_alternative<placement::NotRun>(p)) return "notRun";
  if (std::holds_alternative<placement::Pending>(p)) return "pending";
  if (std::holds_alternative<placement::Cpu>(p)) return "cpu";
  if (const auto* v = std::get_if<placement::Verified>(&p)) {
    ordered_json inner = ordered_json::object();
    inner["acceleratedNodeEvents"] = v->accelerated_node_events;
    ordered_json out = ordered_json::object();
    out["verified"] = std::move(inner);
    return out;
  }
  // Whatever gets here is taken to be Unverified; std::get throws for an alternative added without
  // a branch above.
  ordered_json inner = ordered_json::object();
  inner["detail"] = std::get<placement::Unverified>(p).detail;
  ordered_json out = ordered_json::object();
  out["unverified"] = std::move(inner);
  return out;
}

nlohmann::ordered_json to_json(const ExecutionDiagnostics& d) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["requestedProvider"] = json_form(d.requested_provider);
  // An absent optional is written as an explicit null, so the key is there either way.
  out["compiledProvider"] = d.compiled_provider ? nlohmann::ordered_json(json_form(*d.compiled_provider)) : nullptr;
  out["selectedProvider"] = json_form(d.selected_provider);
  out["fallbackReason"] = d.fallback_reason ? nlohmann::ordered_json(*d.fallback_reason) : nullptr;
  out["encoderPlacement"] = to_json(d.encoder_placement);
  out["decoderPlacement"] = to_json(d.decoder_placement);
  return out;
}

}  // namespace kestrova::segmenter::engine
