#pragma once
// The export writer: one export request into files in a staging folder: selection, split plan,
// every image's place, YOLO class renumbering, one of the six format exporters, warnings, the
// label digest and `export-manifest.json`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/export/config.hpp"
#include "kestrova/export/manifest.hpp"
#include "kestrova/export/staging.hpp"
#include "kestrova/formats/yolo/pose_export.hpp"
#include "kestrova/formats/yolo/pose_source.hpp"
#include "kestrova/platform/work.hpp"

namespace kestrova::export_ {

inline constexpr std::string_view kPhasePreparing = "preparing";
inline constexpr std::string_view kPhaseWriting = "writing";
inline constexpr std::string_view kPhaseManifest = "manifest";
inline constexpr std::string_view kPhaseArchiving = "archiving";
inline constexpr std::string_view kPhaseFinalizing = "finalizing";

inline constexpr std::string_view kCancelledCode = "export.cancelled";
inline constexpr std::string_view kCancelledMessage = "export was cancelled";
inline constexpr std::string_view kMissingPoseSchemaCode = "export.missing_pose_schema";
inline constexpr std::string_view kMissingPoseSchemaMessage = "project has no keypoint schema; cannot export as YOLO pose";
inline constexpr std::string_view kLabelDigestSubject = "the export output";

using domain::ErrorEnvelope;
using MatchedBoxes = formats::yolo::pose_export::MatchedBoxes;
using SharedSourcePoseRows = std::shared_ptr<const formats::yolo::pose_source::SourcePoseRows>;

// The copy of the open project an export works on.
struct ExportSnapshot {
  domain::ProjectId project_id;
  AnnotationsById annotations;
  std::unordered_map<domain::ImageId, std::string> content_hashes;
  std::optional<SharedSourcePoseRows> pose_source_rows;
  std::uint64_t workspace_revision = 0;
  std::optional<domain::PoseSchema> pose_schema;
  std::filesystem::path dataset_root;
  std::filesystem::path images_path;
  std::vector<domain::ImageRecord> records;
  std::vector<domain::ClassDef> classes;
};

// Announces the job's phases.
class ExportJobReporter {
 public:
  using Announce = std::function<void(std::string_view phase)>;
  explicit ExportJobReporter(Announce announce) : announce_(std::move(announce)) {}
  void phase(std::string_view name) const {
    if (announce_) announce_(name);
  }

 private:
  Announce announce_;
};

// The object boxes of source pose rows matched to keypoint annotations without a stored box.
MatchedBoxes recover_pose_boxes(const std::optional<SharedSourcePoseRows>& rows,
                                std::span<const domain::ImageRecord* const> records,
                                const std::function<std::span<const domain::Annotation>(const domain::ImageId&)>& annotations);

// Output relative paths by image and the rename warnings of colliding images.
struct OutputPlacement {
  std::map<domain::ImageId, std::string> paths;
  std::vector<formats::ImportDiagnostic> warnings;
};
OutputPlacement place_outputs(std::span<const domain::ImageRecord* const> selection,
                              const std::function<domain::DatasetSplit(const domain::ImageRecord&)>& split_of);

// Old -> new class ids when the project's ids are not 0 … n-1; none otherwise.
std::optional<std::map<domain::ClassId, domain::ClassId>> yolo_class_map(std::span<const domain::ClassDef> classes);

// Writes everything into `staging` (which does not exist yet); `hold` receives the staging
// folder's lock once it is made. Removes nothing it wrote.
std::expected<ExportManifest, ErrorEnvelope> run_export_into(const std::filesystem::path& staging,
                                                             const ExportSnapshot& snapshot, const ExportConfig& config,
                                                             std::string_view app_version,
                                                             const platform::work::Controls& controls,
                                                             const ExportJobReporter& reporter, StagingHold& hold);

}  // namespace kestrova::export_
