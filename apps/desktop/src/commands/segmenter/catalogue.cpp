#include "commands/segmenter/catalogue.hpp"

#include "commands/segmenter/jobs.hpp"
#include "kestrova/segmenter/download.hpp"
#include "kestrova/segmenter/terms.hpp"

namespace kestrova::desktop::commands::segmenter {
namespace seg = kestrova::segmenter;

nlohmann::ordered_json to_json(const ModelStatus& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = s.spec->id;
  out["displayName"] = s.spec->display_name;
  out["notes"] = s.spec->notes;
  out["totalBytes"] = s.spec->total_bytes();
  out["installed"] = s.installed;
  out["bytesOnDisk"] = s.bytes_on_disk;
  out["licenseName"] = seg::terms::license_name(s.spec->license);
  out["licenseRequiresAcceptance"] = seg::terms::requires_acceptance(s.spec->license);
  out["canUseAccelerator"] = s.spec->can_use_accelerator;
  return out;
}

std::expected<const seg::registry::ModelSpec*, error::CommandError> find_model(std::string_view id) {
  const seg::registry::ModelSpec* spec = seg::registry::find(id);
  if (spec == nullptr)
    return std::unexpected(
        error::CommandError::make(std::string(kUnknownModelCode), std::string(kUnknownModelMessage)));
  return spec;
}

std::vector<ModelStatus> models_list(state::AppState& state) {
  std::vector<ModelStatus> out;
  const std::filesystem::path& root = state.segmenter->models_dir;
  for (const seg::registry::ModelSpec& spec : seg::registry::models())
    out.push_back({&spec, seg::download::is_installed(root, spec), seg::download::installed_bytes(root, spec)});
  return out;
}

std::expected<std::string, error::CommandError> model_license(std::string_view model_id) {
  auto spec = find_model(model_id);
  if (!spec) return std::unexpected(std::move(spec.error()));
  return std::string(seg::terms::text((*spec)->license));
}

std::expected<void, error::CommandError> install_from_files(state::AppState& state, std::string_view model_id,
                                                            const std::vector<std::string>& paths) {
  auto spec = find_model(model_id);
  if (!spec) return std::unexpected(std::move(spec.error()));
  std::vector<std::filesystem::path> files(paths.begin(), paths.end());
  auto installed = seg::download::install_from_files(state.segmenter->models_dir, **spec, files);
  if (!installed) return std::unexpected(to_command_error(std::move(installed.error())));
  return {};
}

std::expected<void, error::CommandError> remove_model(state::AppState& state, std::string_view model_id) {
  auto spec = find_model(model_id);
  if (!spec) return std::unexpected(std::move(spec.error()));
  segmenter_session::SegmenterState& seg_state = *state.segmenter;
  if (auto engine = seg_state.active_engine(); engine && engine->model_id() == model_id) {
    engine.reset();
    seg_state.deactivate();
  }
  // The model's embedding cache is cleared here once the disk cache exists.
  auto removed = seg::download::remove(seg_state.models_dir, (*spec)->id);
  if (!removed) return std::unexpected(to_command_error(std::move(removed.error())));
  return {};
}

}  // namespace kestrova::desktop::commands::segmenter
