/*
 * Joins the model registry with what is on disk, for listing, licence texts, installing from local
 * files and removal. The commands that take a model id resolve it through find_model first, so an
 * unknown id gets the same refusal from each. Installing and removing then work under the models
 * folder in SegmenterState, and removal also unloads the model and clears its cached embeddings
 * before its files go.
 */
#include "commands/segmenter/catalogue.hpp"

#include "commands/segmenter/jobs.hpp"
#include "commands/segmenter/messages.hpp"
#include "kestrova/segmenter/download.hpp"
#include "kestrova/segmenter/terms.hpp"

namespace kestrova::desktop::commands::segmenter {
namespace seg = kestrova::segmenter;

nlohmann::ordered_json to_json(const ModelStatus& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = s.model->id;
  out["displayName"] = s.model->display_name;
  out["notes"] = s.model->notes;
  // The registry's figure for the whole model; bytesOnDisk below is what the folder holds now, so
  // the two can differ.
  out["totalBytes"] = s.model->total_bytes();
  out["installed"] = s.installed;
  out["bytesOnDisk"] = s.bytes_on_disk;
  out["licenseName"] = seg::terms::license_name(s.model->license);
  out["licenseRequiresAcceptance"] = seg::terms::requires_acceptance(s.model->license);
  out["canUseAccelerator"] = s.model->can_use_accelerator;
  // When false, download_start refuses the model, so the interface can know this before asking.
  out["checksumsKnown"] = seg::registry::checksums_known(*s.model);
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const seg::registry::ModelFile& f : s.model->files) names.push_back(f.name);
  out["fileNames"] = std::move(names);
  return out;
}

// A returned pointer is never null, so callers test only the expected and then dereference twice:
// once for the expected, once for the pointer.
std::expected<const seg::registry::ModelSpec*, domain::ErrorEnvelope> find_model(std::string_view id) {
  const seg::registry::ModelSpec* model = seg::registry::find(id);
  if (model == nullptr)
    return std::unexpected(
        domain::ErrorEnvelope::make(std::string(kUnknownModelCode), std::string(kUnknownModelMessage)));
  return model;
}

std::vector<ModelStatus> models_list(state::AppState& state) {
  std::vector<ModelStatus> out;
  const std::filesystem::path& root = state.segmenter->models_dir;
  // Bound by reference because each ModelStatus keeps the address: a copy made by the loop would
  // be gone before the list is used.
  for (const seg::registry::ModelSpec& model : seg::registry::models())
    out.push_back({&model, seg::download::is_installed(root, model), seg::download::installed_bytes(root, model)});
  return out;
}

std::expected<std::string, domain::ErrorEnvelope> model_license(std::string_view model_id) {
  auto model = find_model(model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  return std::string(seg::terms::text((*model)->license));
}

std::expected<void, domain::ErrorEnvelope> install_from_files(state::AppState& state, std::string_view model_id,
                                                            const std::vector<std::string>& paths) {
  auto model = find_model(model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  // A path that names no file provides nothing: the refusal then names the file that is missing,
  // not the partial file a copy from nowhere could not make.
  std::vector<std::filesystem::path> files;
  for (const std::string& p : paths) {
    // With an error code, a path that cannot be examined is skipped like a missing one instead of
    // throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) files.emplace_back(p);
  }
  auto installed = seg::download::install_from_files(state.segmenter->models_dir, **model, files);
  if (!installed) return std::unexpected(model_task_failure(ModelTask::Install, **model, std::move(installed.error())));
  return {};
}

std::expected<void, domain::ErrorEnvelope> remove_model(state::AppState& state, std::string_view model_id) {
  auto model = find_model(model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  seg::session::SegmenterState& seg_state = *state.segmenter;
  // Only the engine of this very model is unloaded; another active model keeps running. The local
  // handle goes first, as it would otherwise keep the sessions alive past deactivate.
  if (auto engine = seg_state.active_engine(); engine && engine->model_id() == model_id) {
    engine.reset();
    seg_state.deactivate();
  }
  // The cache goes before the model files. If clearing fails, the files have not been touched, the
  // model is still installed and the removal can be repeated, though the engine stays unloaded.
  if (auto cleared = seg_state.clear_model_disk_cache((*model)->id); !cleared)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kEmbeddingRemoveFailedCode), cleared.error().message()));
  auto removed = seg::download::remove(seg_state.models_dir, (*model)->id);
  if (!removed) return std::unexpected(to_error_envelope(std::move(removed.error())));
  return {};
}

}  // namespace kestrova::desktop::commands::segmenter
