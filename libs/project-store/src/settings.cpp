/*
 * Loads, checks and saves two kinds of settings: the application's, in its data folder, and a
 * project's, in the dataset's project folder. Loading does not fail: missing, unreadable or
 * malformed text gives default-constructed settings. Saving does report errors. Project settings
 * also pass through a small migration on load, so callers see the current schema version whatever
 * the file said.
 */
#include "kestrova/project_store/settings.hpp"

#include <fmt/format.h>

#include "file_io.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/project.hpp"

namespace kestrova::project_store::settings {

namespace fs = std::filesystem;
namespace json = platform::json;

// Uses the JSON enum mapping, so the text matches what the settings files contain, and
// brush_output_from_text reads it back through the same mapping.
std::string_view to_text(BrushOutput output) { return json::enum_text(output); }

std::optional<BrushOutput> brush_output_from_text(std::string_view text) {
  return json::enum_from_text<BrushOutput>(text);
}

namespace {

// One row of the limits table. The member pointer lets a single check serve every 32-bit field,
// and both bounds are inclusive.
struct Range {
  std::uint32_t AppSettings::*member;
  std::uint32_t low;
  std::uint32_t high;
  const char* message;
};

}  // namespace

// Returns the message for the first value out of range, or nullopt when all pass. The tables are
// split in two only so that the floating-point tolerance, which does not fit Range, can be checked
// between them.
std::optional<std::string> AppSettings::validate() const {
  // In the order the checks are reported; the tolerance sits second.
  static constexpr Range kBefore[] = {
      {&AppSettings::thumbnail_cache_mb, 32, 8192, "thumbnailCacheMb must be between 32 and 8192 MB"}};
  static constexpr Range kAfter[] = {
      {&AppSettings::smart_select_cache_mb, 128, 8192, "smartSelectCacheMb must be between 128 and 8192 MB"},
      {&AppSettings::embedding_cache_gb, 1, 128, "embeddingCacheGb must be between 1 and 128 GB"},
      {&AppSettings::audit_log_segments_kept, 0, 1024, "auditLogSegmentsKept must be between 0 and 1024"},
      {&AppSettings::mirror_budget_gb, 0, 4096, "mirrorBudgetGb must be between 0 and 4096 GB"},
      {&AppSettings::network_probe_timeout_ms, 250, 30000, "networkProbeTimeoutMs must be between 250 and 30000 ms"},
      {&AppSettings::network_retry_attempts, 1, 10, "networkRetryAttempts must be between 1 and 10"},
      {&AppSettings::auto_pull_minutes, 0, 1440, "autoPullMinutes must be between 0 and 1440"},
      {&AppSettings::low_disk_warning_gb, 0, 4096, "lowDiskWarningGb must be between 0 and 4096 GB"},
  };
  const auto breaks = [this](const Range& r) {
    const std::uint32_t v = this->*(r.member);
    // For thumbnail_cache_mb, 32 and 8192 pass while 31 and 8193 fail. Where low is 0, only the
    // upper bound can be broken.
    return v < r.low || v > r.high;
  };
  for (const auto& r : kBefore)
    if (breaks(r)) return std::string(r.message);
  const double t = default_mask_simplification_tolerance;
  // Written so that NaN fails too.
  if (!(t >= 0.5 && t <= 20.0)) return std::string("defaultMaskSimplificationTolerance must be between 0.5 and 20");
  for (const auto& r : kAfter)
    if (breaks(r)) return std::string(r.message);
  return std::nullopt;
}

namespace {

// Takes the result of a read already made, so that application files and dataset files can be read
// in different ways and still share the fallback. A failed read is silent; text that does not
// parse is logged.
template <class T>
T parsed_or_default(const std::expected<std::string, IoError>& text, const fs::path& file) {
  if (!text) return T{};
  auto parsed = json::from_text<T>(*text);
  if (!parsed) {
    platform::log::warn(kLogTarget, kParseWarning,
                        {{"error", parsed.error().text()}, {"file", platform::utf8::lossy(file.filename().native())}});
    return T{};
  }
  return std::move(*parsed);
}

}  // namespace

template <class T>
T read_or_default(const fs::path& file) {
  return parsed_or_default<T>(detail::read_text_file(file), file);
}

// The template's body lives in this source file, so other files can link only against the types
// instantiated here. A new settings type needs its own line.
template AppSettings read_or_default<AppSettings>(const fs::path&);
template ProjectSettings read_or_default<ProjectSettings>(const fs::path&);

// Creates the data folder first, as it may not exist on a first run. The values are written as
// given; validate is a separate step for the caller.
std::expected<void, ProjectStoreError> write_app_settings(const fs::path& app_data_dir, const AppSettings& settings) {
  if (auto made = atomic::create_dir_all(app_data_dir); !made)
    return std::unexpected(ProjectStoreError::CreateDir{app_data_dir, std::move(made.error())});
  auto written = atomic::write_replacing(app_data_dir / kAppSettingsFileName, json::to_pretty(settings),
                                         atomic::Durability::durable);
  if (!written) return std::unexpected(ProjectStoreError(std::move(written.error())));
  return {};
}

fs::path project_settings_path(const fs::path& dataset_root) {
  return project::project_folder(dataset_root) / kProjectSettingsFileName;
}

ProjectSettings load_project_settings(const fs::path& dataset_root) {
  // A dataset's file, perhaps on a share: read beneath the dataset folder.
  const fs::path file = project_settings_path(dataset_root);
  ProjectSettings settings = parsed_or_default<ProjectSettings>(detail::read_dataset_text(dataset_root, file), file);
  // Versions 0 and 1 wrote "mask" where they meant "the application's choice".
  if (settings.schema_version <= 1 && settings.brush_output == BrushOutput::Mask) settings.brush_output.reset();
  // Stamped so that saving these settings records the current version and a later load does not
  // drop a Mask chosen since.
  settings.schema_version = ProjectSettings::kCurrentVersion;
  return settings;
}

std::expected<void, ProjectStoreError> save_project_settings(const fs::path& dataset_root,
                                                            const ProjectSettings& settings) {
  auto written = atomic::write_atomic_json(project_settings_path(dataset_root), settings);
  if (!written) return std::unexpected(ProjectStoreError(std::move(written.error())));
  return {};
}

}  // namespace kestrova::project_store::settings
