/*
 * Makes a model the active engine and reports which engine is active. activate reads the settings,
 * looks the model up, replaces the engine unless the current one already fits, and ends in
 * status_from_engine; status takes that same last step without loading anything. Both work on the
 * shared SegmenterState, whose engine slot and last encode time are each read under a lock of
 * their own. Engines built here are recorded as CPU ones, and their diagnostics can carry a note
 * on why the requested provider is not in use.
 */
#include "commands/segmenter/activation.hpp"

#include "commands/segmenter/jobs.hpp"
#include "kestrova/project_store/settings.hpp"
#include "kestrova/segmenter/registry.hpp"

namespace kestrova::desktop::commands::segmenter {
namespace seg = kestrova::segmenter;
using seg::engine::display_name;
using seg::engine::is_accelerator;
namespace placement = seg::engine::placement;

namespace {

// Goes to the file on each call and keeps no copy, so a setting changed between two commands
// counts for the second.
project_store::settings::AppSettings read_settings(const std::filesystem::path& app_data_dir) {
  return project_store::settings::read_or_default<project_store::settings::AppSettings>(
      app_data_dir / std::string(project_store::settings::kAppSettingsFileName));
}

// Empty for a provider that is_accelerator rejects, so a plain CPU request shows no fallback
// reason.
std::optional<std::string> cpu_edition_note(ExecutionProviderChoice p) {
  if (!is_accelerator(p)) return std::nullopt;
  return "This is the CPU edition. Install the " + std::string(display_name(p)) + " edition to use that provider.";
}

std::string quantised_note(const seg::registry::ModelSpec& model, ExecutionProviderChoice p) {
  return std::string(model.display_name) +
         " is an integer-quantized model and runs on CPU by design. Choose an accelerator-capable model to use " +
         std::string(display_name(p)) + ".";
}

// Stands in when there is no engine, or when its own diagnostics cannot be read: CPU is selected,
// neither half has run, and the note depends on the requested provider alone.
ExecutionDiagnostics idle_diagnostics(ExecutionProviderChoice requested) {
  ExecutionDiagnostics d;
  d.requested_provider = requested;
  d.selected_provider = ExecutionProviderChoice::Cpu;
  d.fallback_reason = cpu_edition_note(requested);
  d.encoder_placement = placement::NotRun{};
  d.decoder_placement = placement::NotRun{};
  return d;
}

}  // namespace

nlohmann::ordered_json to_json(const SegmenterStatus& s) {
  using nlohmann::ordered_json;
  ordered_json out = ordered_json::object();
  // The explicit ordered_json gives both branches one type, so a missing value is sent as JSON
  // null and the key is still present.
  out["activeModelId"] = s.active_model_id ? ordered_json(*s.active_model_id) : nullptr;
  out["activeProvider"] = s.active_provider ? ordered_json(display_name(*s.active_provider)) : nullptr;
  out["diagnostics"] = seg::engine::to_json(s.diagnostics);
  out["availableProviders"] = ordered_json::array({"auto", "cpu"});
  out["lastEncodeMs"] = s.last_encode_ms ? ordered_json(*s.last_encode_ms) : nullptr;
  out["ready"] = s.ready;
  return out;
}

// The match is exact: "cuda" gives Cuda, while "CUDA" falls through to Auto, so an odd setting
// never makes a command fail.
ExecutionProviderChoice provider_from_text(std::string_view text) {
  if (text == "cpu") return ExecutionProviderChoice::Cpu;
  if (text == "coreml") return ExecutionProviderChoice::CoreMl;
  if (text == "directml") return ExecutionProviderChoice::DirectMl;
  if (text == "cuda") return ExecutionProviderChoice::Cuda;
  if (text == "tensorrt") return ExecutionProviderChoice::TensorRt;
  return ExecutionProviderChoice::Auto;
}

ExecutionProviderChoice provider_from_settings(const std::filesystem::path& app_data_dir) {
  return provider_from_text(read_settings(app_data_dir).smart_select_provider);
}

SegmenterStatus status_from_engine(seg::session::EngineHandle engine, ExecutionProviderChoice setting,
                                   std::optional<std::uint32_t> last_encode_ms) {
  SegmenterStatus s;
  s.last_encode_ms = last_encode_ms;
  // Without an engine the id and provider stay empty and ready stays false; the setting is then
  // the only source for the requested provider.
  if (!engine) {
    s.diagnostics = idle_diagnostics(setting);
    return s;
  }
  s.active_model_id = engine->model_id();
  s.active_provider = engine->provider();
  auto& diagnostics = *engine->diagnostics();
  // A poisoned lock costs only the diagnostics: they are rebuilt from the provider this engine was
  // built for, not from the present setting, and the engine is still reported as ready.
  if (diagnostics.is_poisoned()) {
    s.diagnostics = idle_diagnostics(engine->requested_provider());
  } else {
    // Copied while the lock is held, so the status does not depend on the engine afterwards.
    s.diagnostics = *diagnostics.lock_recover();
  }
  s.ready = true;
  // The status holds copies, so this handle need not keep the sessions in memory any longer.
  engine.reset();
  return s;
}

std::expected<SegmenterStatus, domain::ErrorEnvelope> activate(state::AppState& state, const std::string& model_id) {
  seg::session::SegmenterState& seg_state = *state.segmenter;
  const project_store::settings::AppSettings settings = read_settings(state.app_data_dir);
  // Both budgets are set before the model is looked up or compared, so activating the model
  // already in use still applies changed budgets.
  seg_state.set_memory_budget_mb(settings.smart_select_cache_mb);
  seg_state.set_disk_cache_budget_gb(settings.embedding_cache_gb);
  const ExecutionProviderChoice requested = provider_from_settings(state.app_data_dir);
  const seg::registry::ModelSpec* model = seg::registry::find(model_id);
  if (model == nullptr) return std::unexpected(to_error_envelope(seg::error::UnknownModel{model_id}));
  // The same model on the same requested provider stays as it is.
  seg::session::EngineHandle current = seg_state.active_engine();
  // The requested provider is compared, not provider(), which is Cpu for an engine built below.
  // With the setting at "cuda", comparing provider() would rebuild the sessions on each
  // activation.
  if (!current || current->model_id() != model_id || current->requested_provider() != requested) {
    // This handle shares ownership of the old engine; kept, it would hold the old sessions in
    // memory through deactivate.
    current.reset();
    // The old sessions go before the new ones are built: two pairs may not fit in memory.
    seg_state.deactivate();
    *seg_state.last_encode_ms.lock_recover() = std::nullopt;
    // Used for the note only. With Cuda requested, a model that can use an accelerator gets the
    // CPU edition note; one that cannot gets Cpu here, and its note comes from quantised_note
    // below. From here on, an error return leaves no engine active.
    const ExecutionProviderChoice effective = model->can_use_accelerator ? requested : ExecutionProviderChoice::Cpu;
    const std::filesystem::path folder = seg_state.models_dir / model_id;
    const std::filesystem::path encoder = folder / std::string(model->encoder_file);
    const std::filesystem::path decoder = folder / std::string(model->decoder_file);
    // exists without an error code throws when a path cannot be examined. Asking status first
    // turns that case into ModelNotInstalled, and the || below then skips the throwing calls.
    std::error_code ec;
    (void)std::filesystem::status(encoder, ec);
    if (!ec) (void)std::filesystem::status(decoder, ec);
    if (ec || !std::filesystem::exists(encoder) || !std::filesystem::exists(decoder))
      return std::unexpected(to_error_envelope(seg::error::ModelNotInstalled{model_id}));
    auto pair = seg::engine::build_session_pair(model_id, encoder, decoder, requested);
    if (!pair) return std::unexpected(to_error_envelope(std::move(pair.error())));
    std::optional<std::string> reason = cpu_edition_note(effective);
    // Comes before the pair is moved into an engine, so a pair that does not suit the model's
    // family never reaches the shared slot.
    if (auto checked = seg::engine::check_family_inputs(*pair, model_id, model->family); !checked)
      return std::unexpected(to_error_envelope(std::move(checked.error())));
    if (requested != ExecutionProviderChoice::Cpu && !model->can_use_accelerator)
      reason = quantised_note(*model, requested);
    seg::engine::Engine::Parts parts;
    parts.model_id = model_id;
    parts.encoder_path = encoder;
    parts.decoder_path = decoder;
    parts.encoder = std::move(pair->encoder);
    parts.decoder = std::move(pair->decoder);
    parts.provider = ExecutionProviderChoice::Cpu;
    parts.family = model->family;
    // Kept beside the provider in use, since the next activate compares this value to decide
    // whether the engine can stay.
    parts.requested_provider = requested;
    parts.diagnostics.requested_provider = requested;
    parts.diagnostics.selected_provider = ExecutionProviderChoice::Cpu;
    parts.diagnostics.fallback_reason = std::move(reason);
    parts.diagnostics.encoder_placement = placement::Cpu{};
    parts.diagnostics.decoder_placement = placement::Cpu{};
    current = std::make_shared<seg::engine::Engine>(std::move(parts));
    // Released outside the lock: ending a session pair can take a while.
    seg::session::EngineHandle replaced;
    {
      auto slot = seg_state.engine.lock_recover();
      replaced = std::exchange(*slot, current);
    }
  }
  // Empty after a fresh build, which cleared it above, unless an encode has finished since; an
  // engine that was kept still shows its last time.
  const std::optional<std::uint32_t> last = *seg_state.last_encode_ms.lock_recover();
  return status_from_engine(std::move(current), requested, last);
}

SegmenterStatus status(state::AppState& state) {
  seg::session::EngineHandle engine = state.segmenter->active_engine();
  const ExecutionProviderChoice setting = provider_from_settings(state.app_data_dir);
  const std::optional<std::uint32_t> last = *state.segmenter->last_encode_ms.lock_recover();
  return status_from_engine(std::move(engine), setting, last);
}

}  // namespace kestrova::desktop::commands::segmenter
