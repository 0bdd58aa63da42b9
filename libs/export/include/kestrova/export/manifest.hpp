#pragma once
// `export-manifest.json`: what an export holds, with the digest of its label content, its
// class counts and the six-digit fingerprint of its configuration.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/export/config.hpp"
#include "kestrova/export/selection/split_plan.hpp"
#include "kestrova/export/zip/pack.hpp"
#include "kestrova/formats/diagnostics.hpp"
#include "kestrova/platform/json_writer.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/project_store/exports.hpp"

namespace kestrova::export_ {

inline constexpr std::string_view kManifestFileName = "export-manifest.json";

using export_selection::SplitCounts;
using project_store::exports::ExportClassCount;

struct SplitPlanSummary {
  SplitPlanRequest request;
  SplitCounts counts;
  std::vector<std::string> warnings;
  friend bool operator==(const SplitPlanSummary&, const SplitPlanSummary&) = default;
};

struct ExportManifest {
  std::string app_version;
  platform::time::Timestamp exported_at{};
  std::string project_id;
  std::uint64_t workspace_revision = 0;
  std::string format;
  std::uint64_t source_image_count = 0;
  std::uint64_t image_count = 0;
  std::uint64_t annotation_count = 0;
  std::vector<formats::ImportDiagnostic> warnings;
  ExportFilter filter;
  std::optional<SplitPlanSummary> split_plan;
  std::optional<PoseBoxSettings> pose_box;  // yolo_pose only
  std::string label_content_sha256;
  std::vector<ExportClassCount> counts_by_class;
  std::string config_fingerprint;
  std::optional<std::map<domain::ClassId, domain::ClassId>> class_id_map;  // old -> new, ascending
  std::optional<std::vector<std::string>> archives;  // set by the job for archive outputs
};

struct FingerprintInput {
  std::string format;
  std::vector<std::string> statuses;
  std::vector<std::string> exclude_qc_tags;
  std::uint64_t workspace_revision = 0;
  std::optional<SplitPlanRequest> split_plan;
  std::optional<PoseBoxSettings> pose_box;
};

using AnnotationsById = std::map<domain::ImageId, std::vector<domain::Annotation>>;

// SHA-256 of the label files (YOLO: each path below "labels" then its bytes) or of
// "annotations.json" (COCO), as 64 hex digits.
std::expected<std::string, export_zip::ListFailure> hash_label_content(std::string_view format, const std::filesystem::path& root);

std::vector<ExportClassCount> count_by_class(std::string_view format, std::span<const domain::ImageRecord> records,
                                             const AnnotationsById& annotations,
                                             std::span<const domain::ClassDef> classes);

// The bytes the fingerprint digests.
std::string fingerprint_text(const FingerprintInput& input);
std::string config_fingerprint(std::string_view format, const ExportFilter& filter,
                               const std::optional<SplitPlanRequest>& split_plan, std::uint64_t workspace_revision,
                               const std::optional<PoseBoxSettings>& pose_box);

void write_manifest(platform::json::Writer& w, const ExportManifest& manifest);

}  // namespace kestrova::export_

namespace kestrova::platform::json {

template <>
struct Codec<export_::ExportManifest> {
  static void write(Writer& w, const export_::ExportManifest& m) { export_::write_manifest(w, m); }
};

}  // namespace kestrova::platform::json
