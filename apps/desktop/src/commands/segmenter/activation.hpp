#pragma once
// Loading a model as the active engine, what the status reports, and unloading.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kestrova/domain/error.hpp"
#include "kestrova/segmenter/engine.hpp"
#include "kestrova/segmenter/session/segmenter_state.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::segmenter {

using kestrova::segmenter::engine::ExecutionDiagnostics;
using kestrova::segmenter::engine::ExecutionProviderChoice;

struct SegmenterStatus {
  std::optional<std::string> active_model_id;
  std::optional<ExecutionProviderChoice> active_provider;
  ExecutionDiagnostics diagnostics;
  std::optional<std::uint32_t> last_encode_ms;
  bool ready = false;
};

nlohmann::ordered_json to_json(const SegmenterStatus& status);

// The provider setting, read afresh; any spelling but the five lower-case ones is Auto.
ExecutionProviderChoice provider_from_text(std::string_view text);
ExecutionProviderChoice provider_from_settings(const std::filesystem::path& app_data_dir);

SegmenterStatus status_from_engine(kestrova::segmenter::session::EngineHandle engine, ExecutionProviderChoice setting,
                                   std::optional<std::uint32_t> last_encode_ms);

std::expected<SegmenterStatus, domain::ErrorEnvelope> activate(state::AppState& state, const std::string& model_id);
SegmenterStatus status(state::AppState& state);

}  // namespace kestrova::desktop::commands::segmenter
