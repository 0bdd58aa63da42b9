#pragma once
// Application settings (app-settings.json in the app-data folder) and project settings
// (project-settings.json in a project's .kestrova folder). Nothing is cached: every reader reads
// the file anew, so a save reaches every user at its next read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/channel_preset.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::settings {

inline constexpr std::string_view kAppSettingsFileName = "app-settings.json";
inline constexpr std::string_view kProjectSettingsFileName = "project-settings.json";
inline constexpr std::string_view kLogTarget = "kestrova_project_store::settings";
inline constexpr std::string_view kParseWarning = "could not parse settings; using defaults";

// What a brush stroke produces.
enum class BrushOutput : std::uint8_t { Mask, Polygon, Box, OrientedBox };

// "mask", "polygon", "box", "orientedBox"; case-sensitive.
std::string_view to_text(BrushOutput output);
std::optional<BrushOutput> brush_output_from_text(std::string_view text);

struct AppSettings {
  std::uint32_t schema_version = 4;
  bool confirm_close_with_uncommitted_edits = true;
  std::uint32_t thumbnail_cache_mb = 512;
  bool open_projects_on_dashboard = true;
  BrushOutput default_brush_output = BrushOutput::Mask;
  double default_mask_simplification_tolerance = 2.0;
  std::optional<std::string> smart_select_model_id;
  std::string smart_select_provider = "auto";
  bool smart_select_prefetch_neighbours = true;
  std::uint32_t smart_select_cache_mb = 512;
  std::uint32_t embedding_cache_gb = 8;
  std::uint32_t audit_log_segments_kept = 4;
  std::uint32_t mirror_budget_gb = 0;
  std::vector<std::string> accepted_model_licenses;
  std::uint32_t network_probe_timeout_ms = 1500;
  std::uint32_t network_retry_attempts = 3;
  bool sync_verify_deep = false;
  std::optional<std::string> mirror_root;
  std::uint32_t auto_pull_minutes = 5;
  std::uint32_t low_disk_warning_gb = 5;

  static AppSettings defaults() { return AppSettings{}; }

  // The message of the first range this set breaks, in a fixed order, or none.
  std::optional<std::string> validate() const;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

struct ProjectSettings {
  static constexpr std::uint32_t kCurrentVersion = 4;

  std::uint32_t schema_version = kCurrentVersion;
  std::optional<BrushOutput> brush_output;  // none: the application's default applies
  double mask_simplification_tolerance = 2.0;
  std::uint32_t default_brush_diameter = 24;
  std::optional<std::string> default_export_format;
  std::optional<std::string> nodata_color;
  std::uint8_t nodata_tolerance = 12;
  bool auto_commit_on_image_change = false;
  std::optional<domain::ChannelReviewPreset> channel_review_preset;

  friend bool operator==(const ProjectSettings&, const ProjectSettings&) = default;
};

// The record read from `file`, or its defaults. Never fails and never writes: a file that cannot
// be read gives the defaults silently, one that cannot be parsed logs kParseWarning.
template <class T>
T read_or_default(const std::filesystem::path& file);
extern template AppSettings read_or_default<AppSettings>(const std::filesystem::path&);
extern template ProjectSettings read_or_default<ProjectSettings>(const std::filesystem::path&);

// Writes app-settings.json in `app_data_dir`, creating the folder first.
std::expected<void, ProjectStoreError> write_app_settings(const std::filesystem::path& app_data_dir,
                                                         const AppSettings& settings);

// The settings of the project at `dataset_root`, brought to the current version. Never fails.
ProjectSettings load_project_settings(const std::filesystem::path& dataset_root);

// Replaces project-settings.json with `settings`, written as held (not validated or upgraded).
std::expected<void, ProjectStoreError> save_project_settings(const std::filesystem::path& dataset_root,
                                                            const ProjectSettings& settings);

std::filesystem::path project_settings_path(const std::filesystem::path& dataset_root);

}  // namespace kestrova::project_store::settings

namespace kestrova::platform::json {

template <>
struct Enum<project_store::settings::BrushOutput> {
  using E = project_store::settings::BrushOutput;
  static constexpr EnumText<E> values[] = {
      {E::Mask, "mask"}, {E::Polygon, "polygon"}, {E::Box, "box"}, {E::OrientedBox, "orientedBox"}};
};

template <>
struct Record<project_store::settings::AppSettings> {
  using S = project_store::settings::AppSettings;
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto fields = std::tuple{
      field("schemaVersion", &S::schema_version).with_default(),
      field("confirmCloseWithUncommittedEdits", &S::confirm_close_with_uncommitted_edits).with_default(),
      field("thumbnailCacheMb", &S::thumbnail_cache_mb).with_default(),
      field("openProjectsOnDashboard", &S::open_projects_on_dashboard).with_default(),
      field("defaultBrushOutput", &S::default_brush_output).with_default(),
      field("defaultMaskSimplificationTolerance", &S::default_mask_simplification_tolerance).with_default(),
      optional_field("smartSelectModelId", &S::smart_select_model_id, Absent::null),
      field("smartSelectProvider", &S::smart_select_provider).with_default(),
      field("smartSelectPrefetchNeighbours", &S::smart_select_prefetch_neighbours).with_default(),
      field("smartSelectCacheMb", &S::smart_select_cache_mb).with_default(),
      field("embeddingCacheGb", &S::embedding_cache_gb).with_default(),
      field("auditLogSegmentsKept", &S::audit_log_segments_kept).with_default(),
      field("mirrorBudgetGb", &S::mirror_budget_gb).with_default(),
      field("acceptedModelLicenses", &S::accepted_model_licenses).with_default(),
      field("networkProbeTimeoutMs", &S::network_probe_timeout_ms).with_default(),
      field("networkRetryAttempts", &S::network_retry_attempts).with_default(),
      field("syncVerifyDeep", &S::sync_verify_deep).with_default(),
      optional_field("mirrorRoot", &S::mirror_root, Absent::omit),
      field("autoPullMinutes", &S::auto_pull_minutes).with_default(),
      field("lowDiskWarningGb", &S::low_disk_warning_gb).with_default()};
};

template <>
struct Record<project_store::settings::ProjectSettings> {
  using S = project_store::settings::ProjectSettings;
  static constexpr std::string_view name = "ProjectSettings";
  static constexpr auto fields = std::tuple{
      field("schemaVersion", &S::schema_version).with_default(),
      optional_field("brushOutput", &S::brush_output, Absent::omit),
      field("maskSimplificationTolerance", &S::mask_simplification_tolerance).with_default(),
      field("defaultBrushDiameter", &S::default_brush_diameter).with_default(),
      optional_field("defaultExportFormat", &S::default_export_format, Absent::omit),
      optional_field("nodataColor", &S::nodata_color, Absent::omit),
      field("nodataTolerance", &S::nodata_tolerance).with_default(),
      field("autoCommitOnImageChange", &S::auto_commit_on_image_change).with_default(),
      optional_field("channelReviewPreset", &S::channel_review_preset, Absent::omit)};
};

}  // namespace kestrova::platform::json
