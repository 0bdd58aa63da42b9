#pragma once
// The model catalogue as the interface sees it, and the commands that install and remove
// models without the network.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/error.hpp"
#include "kestrova/segmenter/registry.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::segmenter {

inline constexpr std::string_view kUnknownModelCode = "segmenter.unknown_model";
inline constexpr std::string_view kUnknownModelMessage = "unknown model id";
inline constexpr std::string_view kEmbeddingRemoveFailedCode = "segmenter.embedding_remove_failed";

struct ModelStatus {
  const kestrova::segmenter::registry::ModelSpec* model = nullptr;
  bool installed = false;
  std::uint64_t bytes_on_disk = 0;
};

nlohmann::ordered_json to_json(const ModelStatus& status);

// The registry entry, or the catalogue commands' own refusal.
std::expected<const kestrova::segmenter::registry::ModelSpec*, domain::ErrorEnvelope> find_model(std::string_view id);

std::vector<ModelStatus> models_list(state::AppState& state);
std::expected<std::string, domain::ErrorEnvelope> model_license(std::string_view model_id);
std::expected<void, domain::ErrorEnvelope> install_from_files(state::AppState& state, std::string_view model_id,
                                                            const std::vector<std::string>& paths);
std::expected<void, domain::ErrorEnvelope> remove_model(state::AppState& state, std::string_view model_id);

}  // namespace kestrova::desktop::commands::segmenter
