#pragma once
// The export preflight: what an export with these settings would hold and whether it could
// run, answered while the user composes it, over a view of the open project. A newer check makes
// an older one give up.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/error.hpp"
#include "kestrova/export/config.hpp"
#include "kestrova/export/selection/split_plan.hpp"
#include "kestrova/export/writer.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/platform/work.hpp"

namespace kestrova::export_ {

using domain::ErrorEnvelope;

inline constexpr std::string_view kSupersededCode = "export.preflight_superseded";
inline constexpr std::string_view kSupersededMessage = "a newer export check replaced this one";

enum class PoseSuggestionSource : std::uint8_t { ProjectBoxes, SourceLabels };

struct PoseDiagnostics {
  std::string source_format;
  bool labels_dir_found = false;
  std::uint64_t source_row_count = 0;
};

struct ExportPreflight {
  bool can_export = false;
  std::vector<std::string> blocking_errors;
  std::vector<std::string> warnings;
  std::uint64_t image_count = 0;
  std::uint64_t annotation_count = 0;
  std::uint64_t matched_image_count = 0;
  std::uint64_t matched_annotation_count = 0;
  std::uint64_t exported_annotation_count = 0;  // of the matched ones, those the format writes
  std::uint64_t pose_preserved_box_count = 0;
  std::uint64_t pose_recovered_box_count = 0;
  std::uint64_t pose_generated_box_count = 0;
  std::optional<PoseBoxSettings> pose_suggested_box;
  std::optional<PoseSuggestionSource> pose_suggestion_source;
  std::optional<PoseDiagnostics> pose_diagnostics;
  std::optional<export_selection::SplitCounts> target_counts;
  std::optional<export_selection::SplitCounts> split_counts;
  std::string suggested_name;
  std::string config_fingerprint;
};

// Per-annotation problems folded by message, at most three examples each.
class GroupedProblems {
 public:
  void add(std::string message, const domain::ImageRecord& image, const domain::Annotation& annotation);
  std::vector<std::string> into_messages() &&;

 private:
  struct Entry {
    std::string message;
    std::uint64_t count = 0;
    std::vector<std::string> examples;
  };
  std::vector<Entry> entries_;
};

// The dataset part of a suggested name ("My Dataset (2nd take)" gives "my-dataset-2nd-take").
std::string dataset_slug(const std::filesystem::path& dataset_root);
// "yolo", "yoloseg", …; "export" for any other text.
std::string_view format_short_name(std::string_view format);

struct PreflightRequest {
  std::string format;
  ExportFilter filter;
  std::optional<SplitPlanRequest> split_plan;
  std::optional<PoseBoxSettings> pose_box;
};

// What the preflight reads of the open project: views the caller keeps alive and unchanged for
// the call.
struct PreflightSnapshot {
  std::span<const domain::ImageRecord> records;  // corpus order
  export_selection::AnnotationLookup annotations;
  std::uint64_t annotation_count = 0;  // of the whole project
  export_selection::HashLookup content_hashes;
  // The source pose rows of these images; none when there are none to read.
  std::function<std::optional<SharedSourcePoseRows>(std::span<const domain::ImageRecord* const>)> source_pose_rows;
  std::span<const domain::ClassDef> classes;
  std::optional<domain::PoseSchema> pose_schema;
  std::string_view source_format;
  std::optional<std::filesystem::path> labels_dir;  // the source labels folder, when the project names one
  std::filesystem::path name_root;                  // the folder the suggested name is made from
  std::uint64_t workspace_revision = 0;
  bool has_uncommitted_changes = false;
};

// "export.preflight_superseded" as soon as `controls` says a newer check has come.
std::expected<ExportPreflight, ErrorEnvelope> preflight(const PreflightSnapshot& snapshot,
                                                        const PreflightRequest& request,
                                                        const platform::work::Controls& controls);

}  // namespace kestrova::export_

namespace kestrova::platform::json {

template <>
struct Enum<export_::PoseSuggestionSource> {
  using E = export_::PoseSuggestionSource;
  static constexpr EnumText<E> values[] = {{E::ProjectBoxes, "projectBoxes"}, {E::SourceLabels, "sourceLabels"}};
};

template <>
struct Record<export_::PoseDiagnostics> {
  using T = export_::PoseDiagnostics;
  static constexpr std::string_view name = "PoseDiagnostics";
  static constexpr auto fields = std::tuple{field("sourceFormat", &T::source_format),
                                            field("labelsDirFound", &T::labels_dir_found),
                                            field("sourceRowCount", &T::source_row_count)};
};

template <>
struct Record<export_::ExportPreflight> {
  using T = export_::ExportPreflight;
  static constexpr std::string_view name = "ExportPreflight";
  static constexpr auto fields = std::tuple{
      field("canExport", &T::can_export),
      field("blockingErrors", &T::blocking_errors),
      field("warnings", &T::warnings),
      field("imageCount", &T::image_count),
      field("annotationCount", &T::annotation_count),
      field("matchedImageCount", &T::matched_image_count),
      field("matchedAnnotationCount", &T::matched_annotation_count),
      field("exportedAnnotationCount", &T::exported_annotation_count),
      field("posePreservedBoxCount", &T::pose_preserved_box_count),
      field("poseRecoveredBoxCount", &T::pose_recovered_box_count),
      field("poseGeneratedBoxCount", &T::pose_generated_box_count),
      optional_field("poseSuggestedBox", &T::pose_suggested_box, Absent::null),
      optional_field("poseSuggestionSource", &T::pose_suggestion_source, Absent::null),
      optional_field("poseDiagnostics", &T::pose_diagnostics, Absent::null),
      optional_field("targetCounts", &T::target_counts, Absent::null),
      optional_field("splitCounts", &T::split_counts, Absent::null),
      field("suggestedName", &T::suggested_name),
      field("configFingerprint", &T::config_fingerprint)};
};

}  // namespace kestrova::platform::json
